/*
 * Declares a controller that keeps no state of its own beyond three service references. Registry
 * handlers use runtimes_ alone, the action handlers share queueAction, which also needs actions_,
 * and the worker count adds metrics_ for the live value.
 */
#pragma once
// Admin routes of the nginx runtime: the registry (current, list, one,
// create, update, delete and the four agent-filled tables), the four
// actions queued for the agent, and the worker count.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "services/nginx_runtime_actions_service.h"
#include "services/nginx_runtime_metrics_service.h"
#include "services/nginx_runtime_service.h"

namespace controllers {

class NginxRuntimeController {
 public:
  NginxRuntimeController(services::NginxRuntimeService& runtimes, services::NginxRuntimeActionsService& actions,
                         services::NginxRuntimeMetricsService& metrics)
      : runtimes_(runtimes), actions_(actions), metrics_(metrics) {}

  // The current runtime is chosen by the service, so this route takes no id.
  boost::asio::awaitable<void> GetCurrentNginxRuntime(http::Context& c);
  boost::asio::awaitable<void> ListNginxRuntimes(http::Context& c);
  boost::asio::awaitable<void> GetNginxRuntime(http::Context& c);
  boost::asio::awaitable<void> CreateNginxRuntime(http::Context& c);
  boost::asio::awaitable<void> UpdateNginxRuntime(http::Context& c);
  boost::asio::awaitable<void> DeleteNginxRuntime(http::Context& c);
  boost::asio::awaitable<void> GetNginxRuntimeMetrics(http::Context& c);
  boost::asio::awaitable<void> GetNginxRuntimeBackups(http::Context& c);
  boost::asio::awaitable<void> GetNginxRuntimeReloadEvents(http::Context& c);
  boost::asio::awaitable<void> GetNginxRuntimeManagedSites(http::Context& c);
  // Answers from the live snapshot if there is one, else from the registry row, else null.
  boost::asio::awaitable<void> GetNginxRuntimeWorkerCount(http::Context& c);

  // These four differ only in the action name they hand to queueAction; none waits for the agent.
  boost::asio::awaitable<void> ReloadNginxRuntime(http::Context& c);
  boost::asio::awaitable<void> RestartNginxRuntime(http::Context& c);
  boost::asio::awaitable<void> ValidateNginxRuntime(http::Context& c);
  boost::asio::awaitable<void> BackupNginxRuntime(http::Context& c);

 private:
  boost::asio::awaitable<void> queueAction(http::Context& c, std::string_view action);

  // Borrowed references: the services must outlive the controller and any handler still suspended.
  services::NginxRuntimeService& runtimes_;
  services::NginxRuntimeActionsService& actions_;
  services::NginxRuntimeMetricsService& metrics_;
};

}  // namespace controllers
