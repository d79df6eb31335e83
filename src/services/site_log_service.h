#pragma once
// The two read-only views of a site on the node: the tail of one of its logs
// and its nginx virtual host file, with their answers. SiteService's
// GetSiteLogs and GetSiteNginxVhostConfig (site_service.h) serve them; the
// file side below stays apart from the site lookups, so that it can be
// tested on a temporary tree. Both run on the blocking pool; file problems
// become read_error of the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/time.h"

namespace services {

// One entry of a log tail.
struct SiteLogEntry {
  std::string ID;  // log type, "-" and the index in the tail
  std::string Timestamp;  // the file's modification time, to the second, local zone
  std::string Level;      // "error", "warn", "debug" or "info"
  std::string Message;
  std::string Source;  // the log type
};

struct SiteLogResponse {
  std::string SiteID;
  std::string LogType;
  std::string LogPath;
  bool Exists = false;
  std::string ReadError;  // omitted when empty
  std::vector<SiteLogEntry> Entries;
};

struct SiteNginxVhostConfig {
  std::string SiteID;
  std::string RuntimeID;
  std::string Domain;
  std::string ConfigPath;
  std::string Content;
  bool Enabled = false;
  bool SSLEnabled = false;
  std::optional<core::Time> LastDeployedAt;
  std::string ReadError;  // omitted when empty
};

// Keys in field order (core/json_writer.h: the answer text and the value form).
template <class W>
void WriteJson(W& w, const SiteLogEntry& e);
template <class W>
void WriteJson(W& w, const SiteLogResponse& r);
template <class W>
void WriteJson(W& w, const SiteNginxVhostConfig& v);
boost::json::object ToJson(const SiteLogEntry& e);
boost::json::object ToJson(const SiteLogResponse& r);
boost::json::object ToJson(const SiteNginxVhostConfig& v);

// Fills exists, read_error and entries of resp (whose log_type and log_path
// are set) from the file in logDir; false when the log path escapes the
// log directory.
bool ReadSiteLogFile(SiteLogResponse& resp, const std::string& logDir, int64_t limit);
// Fills content or read_error from cfg.ConfigPath.
void ReadVhostConfigFile(SiteNginxVhostConfig& cfg);

// The level a log line suggests: "info" for every access.log line; else the
// first of "error" (error, crit, emerg), "warn", "debug" found anywhere in
// the lower-cased line, or "info".
std::string inferLogLevel(std::string_view logType, std::string_view line);

// The pieces of a log tail that are kept: leading newlines dropped, split at
// "\n", the first piece dropped when the read began inside the file (a
// partial line), then the last `limit` pieces. Blank pieces are kept here.
std::vector<std::string_view> SplitLogTail(std::string_view text, bool partialFirst, size_t limit);

}  // namespace services
