#include "adapters/ide.h"

#include "adapters/host.h"

// Not built yet: every IDE hook is reported as not handled.
bool handle_ide_hook(AdapterHost&, const json&) { return false; }

void report_ide_status(AdapterHost& host) {
  set_source_status(host.session_hub, "zephrin-ide", "ok",
                    host.ide_hook_count > 0 ? "已连接 Zephrin Hook（不读取会话文件）"
                                            : "等待新的 Zephrin Hook；不恢复历史会话");
}
