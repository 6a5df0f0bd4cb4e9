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
#include <map>
#include <mutex>

#include "base/log.h"

namespace velorand {

namespace {

std::string avahiError(int code) { return avahi_strerror(code); }

// The library logs to stderr on its own; its chatter belongs in the debug log only.
void routeAvahiLog() {
  // The log function is global to the library, so one call serves every stack in the process.
  static std::once_flag once;
  std::call_once(once,
                 [] { avahi_set_log_function([](AvahiLogLevel, const char* text) { debugLog("MDNS: {}", text); }); });
}

struct StringListFree {
  void operator()(AvahiStringList* l) const { avahi_string_list_free(l); }
};

}  // namespace

// Everything below `poll` is touched only with the poll's lock held (or on its thread, where
// the library holds it for us). `lifeMu` keeps handles from using a stack that is going away;
// it is always taken before the poll's lock, never on the poll's thread.
struct MDNSStackState {
  struct Group {
    AvahiSEntryGroup* group = nullptr;
    MDNSStack::FailureCallback onFailure;
  };

  std::mutex lifeMu;
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  uint64_t nextID = 1;
  std::map<uint64_t, std::unique_ptr<Group>> groups;

  // Separate from lifeMu because the state callback takes it on the poll's thread, where lifeMu
  // must not be taken.
  std::mutex stateMu;
  std::condition_variable stateCv;
  AvahiServerState state = AVAHI_SERVER_INVALID;

  // Runs f with the stack locked; fails when the stack is gone.
  template <class F>
  auto locked(F&& f) -> decltype(f()) {
    std::lock_guard life(lifeMu);
    if (poll == nullptr || server == nullptr) return fail("mDNS responder stopped");
    avahi_threaded_poll_lock(poll);
    // The result is held in r so that the poll is unlocked before returning.
    auto r = f();
    avahi_threaded_poll_unlock(poll);
    return r;
  }

  void remove(uint64_t id) {
    std::lock_guard life(lifeMu);
    if (poll == nullptr || server == nullptr) return;
    avahi_threaded_poll_lock(poll);
    if (auto it = groups.find(id); it != groups.end()) {
      avahi_s_entry_group_free(it->second->group);
      groups.erase(it);
    }
    avahi_threaded_poll_unlock(poll);
  }
};

namespace {

void onGroupState(AvahiServer* s, AvahiSEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  auto* g = static_cast<MDNSStackState::Group*>(userdata);
  if (!g->onFailure) return;
  if (state == AVAHI_ENTRY_GROUP_COLLISION) g->onFailure(Error(avahiError(AVAHI_ERR_COLLISION)));
  if (state == AVAHI_ENTRY_GROUP_FAILURE) g->onFailure(Error(avahiError(avahi_server_errno(s))));
}

}  // namespace

MDNSPublication& MDNSPublication::operator=(MDNSPublication&& o) noexcept {
  if (this != &o) {
    withdraw();
    shared_ = std::move(o.shared_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
MDNSPublication::~MDNSPublication() { withdraw(); }
void MDNSPublication::withdraw() {
  if (id_ != 0 && shared_) shared_->remove(id_);
  id_ = 0;
  shared_.reset();
}

Result<std::unique_ptr<MDNSStack>> MDNSStack::start(const MDNSStackOptions& opts) {
  routeAvahiLog();
  auto sh = std::make_shared<MDNSStackState>();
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
  // The stack only publishes; what it caches of others' records serves no lookup of ours. The
  // default (4096 records per interface, each up to a packet's size) would let any host on the
  // link fill tens of MiB with large TXT records.
  cfg.n_cache_entries_max = 64;
  // Another responder on the router may already hold UDP 5353: share it.
  cfg.disallow_other_stacks = 0;
  for (const auto& name : opts.interfaces)
    cfg.allow_interfaces = avahi_string_list_add(cfg.allow_interfaces, name.c_str());

  auto onState = [](AvahiServer*, AvahiServerState state, void* userdata) {
    auto* s = static_cast<MDNSStackState*>(userdata);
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
  std::unique_ptr<MDNSStack> stack(new MDNSStack(sh));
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

MDNSStack::~MDNSStack() {
  std::lock_guard life(shared_->lifeMu);
  if (shared_->poll == nullptr) return;
  avahi_threaded_poll_stop(shared_->poll);
  // Freeing the server sends the goodbyes of every record still published and frees the groups.
  avahi_server_free(shared_->server);
  shared_->server = nullptr;
  shared_->groups.clear();
  avahi_threaded_poll_free(shared_->poll);
  shared_->poll = nullptr;
}

Result<MDNSPublication> MDNSStack::publish(const std::vector<MDNSAddressRecord>& addresses,
                                           const std::vector<MDNSServiceRecord>& services, FailureCallback onFailure) {
  auto sh = shared_;
  return sh->locked([&]() -> Result<MDNSPublication> {
    auto group = std::make_unique<MDNSStackState::Group>();
    group->onFailure = std::move(onFailure);
    group->group = avahi_s_entry_group_new(sh->server, onGroupState, group.get());
    if (group->group == nullptr) return fail(avahiError(avahi_server_errno(sh->server)));
    auto abandon = [&](int code) -> Result<MDNSPublication> {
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
    uint64_t id = sh->nextID++;
    sh->groups.emplace(id, std::move(group));
    return MDNSPublication(sh, id);
  });
}

}  // namespace velorand
