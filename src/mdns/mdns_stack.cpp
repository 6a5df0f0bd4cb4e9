#include "mdns/mdns_stack.h"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <net/if.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>

#include "base/log.h"

namespace velorand {

namespace {

std::string avahiError(int code) { return avahi_strerror(code); }

// The library logs to stderr on its own; its chatter belongs in the debug log only.
void routeAvahiLog() {
  static std::once_flag once;
  std::call_once(once,
                 [] { avahi_set_log_function([](AvahiLogLevel, const char* text) { debugLog("MDNS: {}", text); }); });
}

std::string interfaceName(AvahiIfIndex index) {
  char buf[IF_NAMESIZE] = {};
  if (index < 0 || ::if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return {};
  return buf;
}

// The library keeps string lists newest first; this gives them in wire order.
std::vector<std::string> txtInWireOrder(AvahiStringList* l) {
  std::vector<std::string> out;
  for (AvahiStringList* n = l; n != nullptr; n = avahi_string_list_get_next(n))
    out.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(n)), avahi_string_list_get_size(n));
  std::reverse(out.begin(), out.end());
  return out;
}

struct StringListFree {
  void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};

}  // namespace

// Everything below `poll` is touched only with the poll's lock held (or on its thread, where
// the library holds it for us). `lifeMu` keeps handles from using a stack that is going away;
// it is always taken before the poll's lock, never on the poll's thread.
struct MdnsStackState {
  struct Group {
    AvahiSEntryGroup* group = nullptr;
    MdnsStack::FailureCallback onFailure;
  };
  struct Browser;
  struct Resolving {
    Browser* browser = nullptr;
    AvahiSServiceResolver* resolver = nullptr;
  };
  struct Browser {
    AvahiServer* server = nullptr;
    AvahiSServiceBrowser* browser = nullptr;
    MdnsStack::BrowseCallback onEvent;
    std::list<Resolving> resolving;
  };

  std::mutex lifeMu;
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  uint64_t nextId = 1;
  std::map<uint64_t, std::unique_ptr<Group>> groups;
  std::map<uint64_t, std::unique_ptr<Browser>> browsers;

  std::mutex stateMu;
  std::condition_variable stateCv;
  AvahiServerState state = AVAHI_SERVER_INVALID;

  // Runs f with the stack locked; fails when the stack is gone.
  template <class F>
  auto locked(F&& f) -> decltype(f()) {
    std::lock_guard life(lifeMu);
    if (poll == nullptr || server == nullptr) return fail("mDNS responder stopped");
    avahi_threaded_poll_lock(poll);
    auto r = f();
    avahi_threaded_poll_unlock(poll);
    return r;
  }

  static void freeBrowser(Browser& b) {
    for (auto& r : b.resolving) avahi_s_service_resolver_free(r.resolver);
    b.resolving.clear();
    if (b.browser != nullptr) avahi_s_service_browser_free(b.browser);
    b.browser = nullptr;
  }

  void remove(uint64_t id) {
    std::lock_guard life(lifeMu);
    if (poll == nullptr || server == nullptr) return;
    avahi_threaded_poll_lock(poll);
    if (auto it = groups.find(id); it != groups.end()) {
      avahi_s_entry_group_free(it->second->group);
      groups.erase(it);
    }
    if (auto it = browsers.find(id); it != browsers.end()) {
      freeBrowser(*it->second);
      browsers.erase(it);
    }
    avahi_threaded_poll_unlock(poll);
  }
};

namespace {

void onGroupState(AvahiServer* s, AvahiSEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  auto* g = static_cast<MdnsStackState::Group*>(userdata);
  if (!g->onFailure) return;
  if (state == AVAHI_ENTRY_GROUP_COLLISION) g->onFailure(Error(avahiError(AVAHI_ERR_COLLISION)));
  if (state == AVAHI_ENTRY_GROUP_FAILURE) g->onFailure(Error(avahiError(avahi_server_errno(s))));
}

void onResolved(AvahiSServiceResolver*, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event, const char* name,
                const char* type, const char* domain, const char* host, const AvahiAddress* a, uint16_t port,
                AvahiStringList* txt, AvahiLookupResultFlags flags, void* userdata) {
  auto* res = static_cast<MdnsStackState::Resolving*>(userdata);
  MdnsStackState::Browser* br = res->browser;
  if (event == AVAHI_RESOLVER_FOUND && br->onEvent) {
    MdnsBrowseEvent ev;
    ev.kind = MdnsBrowseEvent::Kind::Found;
    ev.interfaceName = interfaceName(iface);
    ev.instance = name;
    ev.type = type;
    ev.domain = domain;
    ev.host = host != nullptr ? host : "";
    if (a != nullptr) {
      char buf[AVAHI_ADDRESS_STR_MAX] = {};
      ev.address = avahi_address_snprint(buf, sizeof buf, a);
    }
    ev.port = port;
    ev.txt = txtInWireOrder(txt);
    ev.ours = (flags & AVAHI_LOOKUP_RESULT_OUR_OWN) != 0;
    br->onEvent(ev);
  }
  // One answer per appearance is enough; the browser says when the instance goes.
  avahi_s_service_resolver_free(res->resolver);
  br->resolving.remove_if([res](const MdnsStackState::Resolving& r) { return &r == res; });
}

void onBrowse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event, const char* name,
              const char* type, const char* domain, AvahiLookupResultFlags flags, void* userdata) {
  auto* br = static_cast<MdnsStackState::Browser*>(userdata);
  if (event == AVAHI_BROWSER_NEW) {
    auto& res = br->resolving.emplace_back();
    res.browser = br;
    res.resolver = avahi_s_service_resolver_new(br->server, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                                AvahiLookupFlags(0), onResolved, &res);
    if (res.resolver == nullptr) br->resolving.pop_back();
  } else if (event == AVAHI_BROWSER_REMOVE && br->onEvent) {
    MdnsBrowseEvent ev;
    ev.kind = MdnsBrowseEvent::Kind::Removed;
    ev.interfaceName = interfaceName(iface);
    ev.instance = name;
    ev.type = type;
    ev.domain = domain;
    ev.ours = (flags & AVAHI_LOOKUP_RESULT_OUR_OWN) != 0;
    br->onEvent(ev);
  }
}

}  // namespace

MdnsPublication& MdnsPublication::operator=(MdnsPublication&& o) noexcept {
  if (this != &o) {
    Withdraw();
    shared_ = std::move(o.shared_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
MdnsPublication::~MdnsPublication() { Withdraw(); }
void MdnsPublication::Withdraw() {
  if (id_ != 0 && shared_) shared_->remove(id_);
  id_ = 0;
  shared_.reset();
}

MdnsBrowse& MdnsBrowse::operator=(MdnsBrowse&& o) noexcept {
  if (this != &o) {
    Stop();
    shared_ = std::move(o.shared_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
MdnsBrowse::~MdnsBrowse() { Stop(); }
void MdnsBrowse::Stop() {
  if (id_ != 0 && shared_) shared_->remove(id_);
  id_ = 0;
  shared_.reset();
}

Result<std::unique_ptr<MdnsStack>> MdnsStack::start(const MdnsStackOptions& opts) {
  routeAvahiLog();
  auto sh = std::make_shared<MdnsStackState>();
  sh->poll = avahi_threaded_poll_new();
  if (sh->poll == nullptr) return fail("mDNS responder: cannot create event loop");

  AvahiServerConfig cfg;
  avahi_server_config_init(&cfg);
  cfg.host_name = avahi_strdup(opts.hostName.c_str());
  cfg.use_ipv4 = 1;
  cfg.use_ipv6 = 0;
  cfg.publish_addresses = 0;
  cfg.publish_hinfo = 0;
  cfg.publish_workstation = 0;
  cfg.publish_domain = 0;
  cfg.enable_wide_area = 0;
  cfg.enable_reflector = 0;
  // Another responder on the router may already hold UDP 5353: share it.
  cfg.disallow_other_stacks = 0;
  for (const auto& name : opts.interfaces)
    cfg.allow_interfaces = avahi_string_list_add(cfg.allow_interfaces, name.c_str());

  auto onState = [](AvahiServer*, AvahiServerState state, void* userdata) {
    auto* s = static_cast<MdnsStackState*>(userdata);
    {
      std::lock_guard l(s->stateMu);
      s->state = state;
    }
    s->stateCv.notify_all();
  };
  int err = 0;
  sh->server = avahi_server_new(avahi_threaded_poll_get(sh->poll), &cfg, onState, sh.get(), &err);
  avahi_server_config_free(&cfg);
  if (sh->server == nullptr) {
    avahi_threaded_poll_free(sh->poll);
    sh->poll = nullptr;
    return fail(avahiError(err));
  }
  // From here on the destructor cleans up.
  std::unique_ptr<MdnsStack> stack(new MdnsStack(sh));
  if (avahi_threaded_poll_start(sh->poll) < 0) return fail("mDNS responder: cannot start its thread");

  std::unique_lock l(sh->stateMu);
  bool settled = sh->stateCv.wait_for(l, opts.startTimeout, [&] {
    return sh->state == AVAHI_SERVER_RUNNING || sh->state == AVAHI_SERVER_FAILURE ||
           sh->state == AVAHI_SERVER_COLLISION;
  });
  if (!settled) return fail("mDNS responder did not start in time");
  if (sh->state == AVAHI_SERVER_COLLISION) return fail(avahiError(AVAHI_ERR_COLLISION));
  if (sh->state == AVAHI_SERVER_FAILURE) {
    l.unlock();
    std::lock_guard life(sh->lifeMu);
    avahi_threaded_poll_lock(sh->poll);
    int code = avahi_server_errno(sh->server);
    avahi_threaded_poll_unlock(sh->poll);
    return fail(avahiError(code));
  }
  return stack;
}

MdnsStack::~MdnsStack() {
  std::lock_guard life(shared_->lifeMu);
  if (shared_->poll == nullptr) return;
  avahi_threaded_poll_lock(shared_->poll);
  for (auto& [id, b] : shared_->browsers) MdnsStackState::freeBrowser(*b);
  avahi_threaded_poll_unlock(shared_->poll);
  avahi_threaded_poll_stop(shared_->poll);
  // Freeing the server sends the goodbyes of every record still published and frees the groups.
  avahi_server_free(shared_->server);
  shared_->server = nullptr;
  shared_->groups.clear();
  shared_->browsers.clear();
  avahi_threaded_poll_free(shared_->poll);
  shared_->poll = nullptr;
}

Result<MdnsPublication> MdnsStack::publish(const std::vector<MdnsAddressRecord>& addresses,
                                           const std::vector<MdnsServiceRecord>& services, FailureCallback onFailure) {
  auto sh = shared_;
  return sh->locked([&]() -> Result<MdnsPublication> {
    auto group = std::make_unique<MdnsStackState::Group>();
    group->onFailure = std::move(onFailure);
    group->group = avahi_s_entry_group_new(sh->server, onGroupState, group.get());
    if (group->group == nullptr) return fail(avahiError(avahi_server_errno(sh->server)));
    auto abandon = [&](int code) -> Result<MdnsPublication> {
      avahi_s_entry_group_free(group->group);
      return fail(avahiError(code));
    };

    const char* ownHost = avahi_server_get_host_name_fqdn(sh->server);
    for (const auto& a : addresses) {
      AvahiAddress addr;
      if (avahi_address_parse(a.ipv4.c_str(), AVAHI_PROTO_INET, &addr) == nullptr)
        return abandon(AVAHI_ERR_INVALID_ADDRESS);
      int r = avahi_server_add_address(sh->server, group->group, static_cast<AvahiIfIndex>(a.interfaceIndex),
                                       AVAHI_PROTO_INET, AvahiPublishFlags(0), ownHost, &addr);
      if (r < 0) return abandon(r);
    }
    for (const auto& svc : services) {
      AvahiStringList* raw = nullptr;
      for (const auto& t : svc.txt)
        raw = avahi_string_list_add_arbitrary(raw, reinterpret_cast<const uint8_t*>(t.data()), t.size());
      std::unique_ptr<AvahiStringList, StringListFree> txt(raw);
      // Once on every interface: the interface list of the server already limits where it goes,
      // and one entry per interface would withdraw on the first interface only.
      int r = avahi_server_add_service_strlst(sh->server, group->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                              AvahiPublishFlags(0), svc.instance.c_str(), svc.type.c_str(),
                                              svc.domain.empty() ? nullptr : svc.domain.c_str(),
                                              svc.host.empty() ? nullptr : svc.host.c_str(), svc.port, txt.get());
      if (r < 0) return abandon(r);
    }
    if (int r = avahi_s_entry_group_commit(group->group); r < 0) return abandon(r);
    uint64_t id = sh->nextId++;
    sh->groups.emplace(id, std::move(group));
    return MdnsPublication(sh, id);
  });
}

Result<MdnsBrowse> MdnsStack::browse(const std::string& type, BrowseCallback onEvent, const std::string& domain) {
  auto sh = shared_;
  return sh->locked([&]() -> Result<MdnsBrowse> {
    auto b = std::make_unique<MdnsStackState::Browser>();
    b->server = sh->server;
    b->onEvent = std::move(onEvent);
    b->browser =
        avahi_s_service_browser_new(sh->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                    domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0), onBrowse, b.get());
    if (b->browser == nullptr) return fail(avahiError(avahi_server_errno(sh->server)));
    uint64_t id = sh->nextId++;
    sh->browsers.emplace(id, std::move(b));
    return MdnsBrowse(sh, id);
  });
}

}  // namespace velorand
