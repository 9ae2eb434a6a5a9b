// The user-visible messages of the library and the pump. Where a desktop would
// show a message box, we print one line on standard error: "CAPTION: text".
#pragma once

namespace kv::platform {

void ShowMessage(const char* caption, const char* text);

}  // namespace kv::platform
