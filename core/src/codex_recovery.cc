#include "codex_recovery.h"

// Not built yet: nothing is stored, so every end event is "not stored".
std::expected<bool, std::string> persist_codex_end_event(const fs::path&, const json&) {
  return false;
}

std::expected<json, std::string> upsert_recovery_entry(const fs::path&, const json&,
                                                       const json&, const std::string&,
                                                       const json&, const json&) {
  return std::unexpected("Codex 监听已关闭");
}

std::vector<json> load_recovery_entries(const fs::path&, const json&, const json&) {
  return {};
}

void forget_recovery_session(const fs::path&, const json&, const json&,
                             const std::string&) {}

std::expected<bool, std::string> remove_recovery_round(const fs::path&, const json&,
                                                       const json&, const std::string&,
                                                       const std::string&) {
  return true;
}

void delete_recovery_file(const fs::path&) {}
