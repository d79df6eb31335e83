/*
 * Keeps the routes as a tree with one level per path segment. Registration walks or grows the tree
 * and stores a complete handler chain at the last node; a lookup splits its path the same way and
 * returns a pointer to that chain. Chains copy the global middleware, so it must be in place
 * before the first route.
 */
#include "http/router.h"

#include <stdexcept>

#include <boost/container/small_vector.hpp>

namespace http {
namespace {

// Segments of a path; held inline for the usual depths, so that routing a
// request allocates nothing.
using Segments = boost::container::small_vector<std::string_view, 12>;

// "/a/b" gives "a" and "b", while "/a/" gives "a" and "", so a trailing slash makes a different
// route. The pieces are views into path.
Segments split(std::string_view path) {
  Segments segs;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

boost::asio::awaitable<void> notFound(Context& c) {
  c.Text(404, "text/plain", "404 page not found");
  co_return;
}

}  // namespace

Group Group::Sub(std::string_view prefix, HandlerChain guards) const {
  HandlerChain all = guards_;
  for (auto& g : guards) all.push_back(std::move(g));
  return Group(router_, prefix_ + std::string(prefix), std::move(all));
}

void Group::Handle(bhttp::verb method, std::string_view path, HandlerChain handlers) const {
  HandlerChain all = guards_;
  for (auto& h : handlers) all.push_back(std::move(h));
  router_->Handle(method, prefix_ + std::string(path), std::move(all));
}

Router::Router() { notFound_.push_back(notFound); }

void Router::Use(Handler h) {
  if (routes_ != 0) throw std::logic_error("router: middleware installed after routes");
  global_.push_back(h);
  // The not-found handler must stay last. h may be moved only here, after its copy went into
  // global_.
  notFound_.insert(notFound_.end() - 1, std::move(h));
}

void Router::Handle(bhttp::verb method, std::string_view fullPath, HandlerChain handlers) {
  Node* n = &root_;
  for (std::string_view seg : split(fullPath)) {
    if (!seg.empty() && seg[0] == ':') {
      // A node has a single parameter child, so "/u/:id" and "/u/:name/x" cannot both be
      // registered.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->paramName = std::string(seg.substr(1));
      } else if (n->paramName != seg.substr(1)) {
        throw std::logic_error("router: conflicting parameter names at " + std::string(fullPath));
      }
      n = n->param.get();
    } else {
      auto it = n->statics.find(seg);
      if (it == n->statics.end())
        it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  if (n->handlers.count(method))
    throw std::logic_error("router: duplicate route " + std::string(fullPath));
  HandlerChain chain = global_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  n->handlers.emplace(method, std::move(chain));
  ++routes_;
}

// Searches depth first and backtracks: with routes "/a/b" and "/:x/c", the path "/a/c" enters "a",
// fails at "c", then succeeds through ":x". A last node without the method counts as a failure too
// and sends the search back.
bool Router::match(const Node* n, std::span<const std::string_view> segs, size_t i,
                   bhttp::verb m, Match& out) const {
  if (i == segs.size()) {
    auto it = n->handlers.find(m);
    if (it == n->handlers.end()) return false;
    out.chain = &it->second;
    return true;
  }
  // Static segments win over parameters; fall back to the parameter branch.
  auto it = n->statics.find(segs[i]);
  if (it != n->statics.end() && match(it->second.get(), segs, i + 1, m, out)) return true;
  // An empty segment binds no parameter: "/u/" does not match "/u/:id".
  if (n->param && !segs[i].empty()) {
    // The name is a view into the node, so a Match must not outlive the router; the value is a
    // copy.
    out.params.emplace_back(n->paramName, std::string(segs[i]));
    if (match(n->param.get(), segs, i + 1, m, out)) return true;
    out.params.pop_back();
  }
  return false;
}

Match Router::Find(bhttp::verb method, std::string_view path) const {
  Match out;
  if (!path.empty() && path[0] == '/') {
    Segments segs = split(path);
    if (match(&root_, {segs.data(), segs.size()}, 0, method, out)) return out;
  }
  out.chain = &notFound_;
  out.params.clear();
  return out;
}

}  // namespace http
