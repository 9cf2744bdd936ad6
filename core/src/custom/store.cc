#include "custom/store.h"

// Not built yet: no custom integration is ever stored.
CustomIntegrationStore load_custom_store(const fs::path&) { return {}; }
