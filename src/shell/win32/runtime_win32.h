// The installed WebView2 runtime of this machine (Windows only).
#pragma once

#include "shell/webview2.h"

namespace drovelin::webview2 {
Runtime& systemRuntime();
}
