#pragma once
// The DHCP client that the Linux backend runs for a link: busybox udhcpc, started in the background so
// that it outlives this program, with a hook script of ours that applies the lease. Its pid file lies
// in RUN_DIRECTORY/<uid>, a folder of the user the client runs as (the helper's user, or root) in a
// folder that root owns.
//
// The hook is compiled into the program and handed to the client as a sealed memory file at a
// descriptor of its own, so it is never a file that anyone could change, whoever runs the client.

#include <string>

namespace zandrel::linux_dhcp {

inline constexpr const char* RUN_DIRECTORY = "/run/zandrel";

enum class StartResult {
    Started,
    AccessDenied,    // no right to create the run folder or start the client
    NoClientProgram, // udhcpc is not installed
    Failed,
};

// True while a client that this program started for the link runs (not merely some process whose
// pid happens to be in the pid file).
bool client_running(const std::string& interface_name);

// Stops this program's client for the link, if one runs, and waits until it has gone, so that its
// hook can no longer change the link afterwards. False when a client runs and could not be stopped.
bool stop_client(const std::string& interface_name);

// Whether start_client() could start a client now (the program is there, the run folder is ours),
// asked before anything on the link changes: Started when it could.
StartResult ready_to_start(const std::string& interface_name);

// Starts a client for the link; returns once it runs. The caller has stopped any previous one.
StartResult start_client(const std::string& interface_name);

// Where the pid file of this program's client for the link lies.
std::string pid_file(const std::string& interface_name);

// The hook script that udhcpc runs for every lease event.
const std::string& hook_script();

} // namespace zandrel::linux_dhcp
