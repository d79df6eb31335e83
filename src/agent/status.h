#pragma once
// The status words the agent writes (docs/agent-protocol.md, "Status
// words"). The server's own first words are listed for the guards.

namespace agent::status {

// Written by the server, expected by the guards.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kGenerating = "generating";  // sites: configure or repair asked
inline constexpr const char* kDeleting = "deleting";      // sites, MySQL rows: deletion asked
inline constexpr const char* kUpdating = "updating";      // MySQL users: new password asked

// Tasks, steps, backups.
inline constexpr const char* kRunning = "running";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kSkipped = "skipped";

// Sites (config_status).
inline constexpr const char* kApplied = "applied";
inline constexpr const char* kDeleted = "deleted";
inline constexpr const char* kDisabled = "disabled";  // the owner was deprovisioned

// MySQL rows and certificates.
inline constexpr const char* kActive = "active";
inline constexpr const char* kReplaced = "replaced";

// nginx reload events and the runtime's last_* status columns.
inline constexpr const char* kSuccess = "success";

}  // namespace agent::status
