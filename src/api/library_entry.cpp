// The shared library's own translation unit. Loading the library runs static
// initialisation only; the entry points live in the core (entry_points.cpp) and are made
// visible by the linker's version script (a module definition file on Windows).

#ifdef _WIN32
#include <windows.h>

// Every notification succeeds and starts nothing: the exported functions set up what
// they need on first use.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
