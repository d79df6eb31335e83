#include "agent/jobs/site_layout.h"

namespace agent::jobs {

namespace {

// The home: root's, the account's group may list it, others only pass
// through (nginx's workers reach the docroots below).
FolderStep homeStep(AccountIds ids, Existing e) { return {{0, ids.Gid, 0751}, e}; }

std::string relBelowHomeRoot(std::string_view path) {
  // Checked paths start with "/home/".
  return std::string(path.substr(std::string_view("/home/").size()));
}

}  // namespace

std::vector<FolderPlan> AccountFolderPlans(std::string_view stepKey, std::string_view username, AccountIds ids) {
  std::string u(username);
  FolderStep home = homeStep(ids, Existing::kFix);
  FolderStep userOwned{{ids.Uid, ids.Gid, 0755}, Existing::kFix};
  FolderStep rootListed{{0, ids.Gid, 0751}, Existing::kFix};
  FolderStep rootRead{{0, ids.Gid, 0750}, Existing::kFix};
  FolderStep ssh{{ids.Uid, ids.Gid, 0700}, Existing::kFix};
  std::vector<FolderPlan> home1{{u, {home}}};
  if (stepKey == "create_home_directory") return home1;
  // The user's own web folder and the root-owned folder the sites' trees
  // (docroot and root-owned logs) go into.
  if (stepKey == "create_public_html_directory")
    return {{u + "/public_html", {home, userOwned}}, {u + "/sites", {home, rootListed}}};
  // Readable by the user, written by the panel only: a log folder the user
  // could rename is one they could point a root-written log through.
  if (stepKey == "create_logs_directory") return {{u + "/logs", {home, rootRead}}};
  if (stepKey == "create_ssh_directory") return {{u + "/.ssh", {home, ssh}}};
  if (stepKey == "setup_permissions")
    return {{u, {home}},
            {u + "/public_html", {home, userOwned}},
            {u + "/sites", {home, rootListed}},
            {u + "/logs", {home, rootRead}},
            {u + "/.ssh", {home, ssh}},
            {u + "/backup", {home, rootRead}}};
  return {};
}

FolderPlan DocrootPlan(const VettedSite& vetted, AccountIds ids) {
  FolderPlan p;
  p.Rel = relBelowHomeRoot(vetted.Docroot);
  size_t n = PathElements(p.Rel).size();
  for (size_t i = 0; i < n; ++i) {
    if (i == 0) {
      p.Steps.push_back(homeStep(ids, Existing::kRootOnly));
    } else if (i + 1 == n) {
      p.Steps.push_back({{ids.Uid, ids.Gid, 0755}, Existing::kKeep});
    } else {
      p.Steps.push_back({{0, ids.Gid, 0751}, Existing::kKeep});
    }
  }
  return p;
}

FolderPlan LogDirPlan(const VettedSite& vetted, AccountIds ids) {
  FolderPlan p;
  p.Rel = relBelowHomeRoot(vetted.LogDir);
  size_t n = PathElements(p.Rel).size();
  for (size_t i = 0; i < n; ++i) {
    if (i == 0) {
      p.Steps.push_back(homeStep(ids, Existing::kRootOnly));
    } else {
      p.Steps.push_back({{0, ids.Gid, mode_t(i + 1 == n ? 0750 : 0751)}, Existing::kRootOnly});
    }
  }
  return p;
}

}  // namespace agent::jobs
