// An Xvfb server for the window tests: started on a display it picks itself,
// so that tests started side by side never share a server.
#pragma once

#include <string>

#include <sys/types.h>

// Starts Xvfb (640x480x24, no TCP) and waits until it names its display;
// false without an Xvfb binary or when it does not start. The caller stops
// it (SIGTERM, then waitpid).
bool qv_test_spawn_xvfb(pid_t *pid, std::string *display);
