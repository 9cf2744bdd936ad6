// Custom integration templates: what users import to map any tool's hook
// payloads to hub events.
#ifndef QUORVANE_CORE_CUSTOM_TEMPLATE_H_
#define QUORVANE_CORE_CUSTOM_TEMPLATE_H_

#include <string_view>

// 1 to 64 bytes: a lower-case ASCII letter, then lower-case letters, digits
// or '-'.
bool is_valid_custom_id(std::string_view id);

#endif  // QUORVANE_CORE_CUSTOM_TEMPLATE_H_
