// Round and wait state of the sessions of custom integrations.
#ifndef QUORVANE_CORE_CUSTOM_ENGINE_H_
#define QUORVANE_CORE_CUSTOM_ENGINE_H_

#include <map>
#include <string>

#include "json_util.h"

struct CustomEngine {
  std::map<std::string, json> sessions;  // custom session key -> state
};

void drop_engine_session(CustomEngine& engine, const std::string& key);

#endif  // QUORVANE_CORE_CUSTOM_ENGINE_H_
