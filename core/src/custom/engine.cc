#include "custom/engine.h"

void drop_engine_session(CustomEngine& engine, const std::string& key) {
  engine.sessions.erase(key);
}
