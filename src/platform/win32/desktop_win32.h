// Windows desktop helpers shared by the platform's UI opening and the launcher's own windows:
// bringing a window to the front across processes, and finding the Edge app windows that show
// the UI.
#pragma once

#include <windows.h>

#include <string>

namespace drovelin::desktop {

// Puts a window in the foreground (restoring it when minimised); false when the system refused.
bool bringToFront(HWND w);
// Flashes a window's caption and task-bar button until it is brought forward.
void flash(HWND w);
// The first visible Edge app window showing `title` (with the profile, when one is given); 0 if none.
HWND findAppWindow(const std::wstring& title, const std::wstring& profile);
// Posts WM_CLOSE to every such window (none without a profile); how many.
int closeAppWindows(const std::wstring& title, const std::wstring& profile);
// The process's command line (empty on any failure).
std::wstring processCommandLine(DWORD pid);
// msedge.exe where it is installed; empty when not found.
std::wstring findEdge();

}  // namespace drovelin::desktop
