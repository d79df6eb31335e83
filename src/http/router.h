#pragma once
// Method and path routing with path parameters (":name" segments) and route
// groups. Every route's chain is fixed at registration: the global
// middleware, then its group's guards, then its own handlers. A request that
// matches no route (or whose method does not match) runs the global
// middleware and then the not-found handler.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace http {

class Router;

class Group {
 public:
  Group Sub(std::string_view prefix, HandlerChain guards = {}) const;
  void Handle(bhttp::verb method, std::string_view path, HandlerChain handlers) const;
  void GET(std::string_view path, Handler h) const { Handle(bhttp::verb::get, path, {std::move(h)}); }
  void POST(std::string_view path, Handler h) const { Handle(bhttp::verb::post, path, {std::move(h)}); }
  void PUT(std::string_view path, Handler h) const { Handle(bhttp::verb::put, path, {std::move(h)}); }
  void DELETE(std::string_view path, Handler h) const {
    Handle(bhttp::verb::delete_, path, {std::move(h)});
  }

 private:
  friend class Router;
  Group(Router* r, std::string prefix, HandlerChain guards)
      : router_(r), prefix_(std::move(prefix)), guards_(std::move(guards)) {}
  Router* router_;
  std::string prefix_;
  HandlerChain guards_;
};

struct Match {
  const HandlerChain* chain = nullptr;
  std::vector<std::pair<std::string_view, std::string>> params;
};

class Router {
 public:
  Router();
  // Global middleware; must be installed before routes are registered.
  void Use(Handler h);
  Group Root() { return Group(this, "", {}); }
  void Handle(bhttp::verb method, std::string_view fullPath, HandlerChain handlers);
  // Finds the chain for a request; the not-found chain when nothing matches.
  Match Find(bhttp::verb method, std::string_view path) const;
  size_t RouteCount() const { return routes_; }

 private:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::string paramName;
    std::map<bhttp::verb, HandlerChain> handlers;
  };
  bool match(const Node* n, std::span<const std::string_view> segs, size_t i, bhttp::verb m,
             Match& out) const;

  HandlerChain global_;
  HandlerChain notFound_;
  Node root_;
  size_t routes_ = 0;
};

}  // namespace http
