/*
 * Announces and browses DNS-SD services through the Avahi client library. A responder and a
 * browser each own a session, which runs a poll thread with one client. Calls from outside take
 * the poll lock before they touch Avahi objects, while callbacks arrive on the poll thread with
 * that lock already held. The responder keeps one entry group per announced name. The browser
 * resolves what it discovers and passes the results through a bounded queue to next_resolved.
 * Teardown stops the poll thread before the objects its callbacks point to are destroyed.
 */
#include "net/mdns_avahi.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "util/log.hpp"

namespace ferrowind::net {

namespace {

constexpr std::string_view kTarget = "ferrowind::net::mdns";

std::string avahi_error_text(int error) { return avahi_strerror(error); }

// "_raop._tcp.local." is the service type "_raop._tcp" in the domain "local".
struct SplitType {
  std::string type;
  std::string domain;
};
// Drops one trailing dot and splits at the second dot: "_raop._tcp.local" is cut at index 10. With
// fewer than two dots the whole text is the type and the domain stays empty, which callers pass to
// Avahi as null for the default domain.
SplitType split_service_type(std::string_view full) {
  if (full.ends_with('.')) full.remove_suffix(1);
  std::size_t first = full.find('.');
  std::size_t second = first == std::string_view::npos ? first : full.find('.', first + 1);
  if (second == std::string_view::npos) return {std::string(full), {}};
  return {std::string(full.substr(0, second)), std::string(full.substr(second + 1))};
}

// The poll thread plus the client; the lock of the poll guards every client call.
class AvahiSession {
 public:
  using StateHandler = void (*)(AvahiClient*, AvahiClientState, void*);

  // Avahi can call on_state from within avahi_client_new, before client_ is set, so a handler must
  // work from its own arguments and userdata must be ready beforehand. userdata must also outlive
  // the poll thread. On an early return the destructor releases whatever had been created by then.
  static std::expected<std::unique_ptr<AvahiSession>, std::string> start(StateHandler on_state, void* userdata) {
    auto s = std::unique_ptr<AvahiSession>(new AvahiSession());
    s->poll_ = avahi_threaded_poll_new();
    if (!s->poll_) return std::unexpected(std::string("cannot create the Avahi poll thread"));
    int error = 0;
    s->client_ = avahi_client_new(avahi_threaded_poll_get(s->poll_), AvahiClientFlags(0), on_state, userdata, &error);
    if (!s->client_) return std::unexpected(avahi_error_text(error));
    if (avahi_threaded_poll_start(s->poll_) < 0)
      return std::unexpected(std::string("cannot start the Avahi poll thread"));
    s->started_ = true;
    return s;
  }

  ~AvahiSession() { stop(); }

  // Joins the poll thread first, so no callback runs while the client is freed.
  void stop() {
    // The caller must not hold the lock, because the poll thread needs it to finish, and must not
    // be on the poll thread itself. started_ is false when start failed half-way, and then there
    // is no thread to join. Cleared pointers make a second call harmless.
    if (started_) {
      avahi_threaded_poll_stop(poll_);
      started_ = false;
    }
    if (client_) {
      avahi_client_free(client_);
      client_ = nullptr;
    }
    if (poll_) {
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
    }
  }

  AvahiClient* client() const { return client_; }

  // Holds the poll lock for its scope. It is not copyable, since a copy would unlock twice; lock()
  // can still return one by value because the object is built directly in the caller.
  class Lock {
   public:
    explicit Lock(AvahiThreadedPoll* p) : poll_(p) { avahi_threaded_poll_lock(poll_); }
    ~Lock() { avahi_threaded_poll_unlock(poll_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    AvahiThreadedPoll* poll_;
  };
  Lock lock() const { return Lock(poll_); }

 private:
  AvahiSession() = default;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool started_ = false;
};

// Takes the client from the argument rather than from a session, as it may run while the session
// is still being started.
void log_client_state(AvahiClient* client, AvahiClientState state, void*) {
  if (state == AVAHI_CLIENT_FAILURE)
    log::warn(kTarget, "mDNS: responder failed", log::kv("error", avahi_error_text(avahi_client_errno(client))));
  else if (state == AVAHI_CLIENT_S_COLLISION)
    log::warn(kTarget, "mDNS: host name collision");
}

class AvahiResponder final : public MdnsResponder {
 public:
  explicit AvahiResponder(std::unique_ptr<AvahiSession> session) : session_(std::move(session)) {}
  ~AvahiResponder() override { shutdown(); }

  std::expected<void, std::string> register_service(const ServiceRecord& record) override {
    if (!session_) return std::unexpected(std::string("responder has shut down"));
    // Avahi would announce a malformed TXT record without complaint.
    if (auto refusal = check_txt_properties(record.txt)) return std::unexpected(std::move(*refusal));
    const std::string full_name = record.full_name();
    auto lock = session_->lock();
    // Checked under the lock. A second registration of a name is refused, so the group already
    // announced is left as it is.
    if (groups_.contains(full_name)) return std::unexpected(std::string("service already registered"));
    auto entry = std::make_unique<Group>();
    // Set before the group is created, because the state callback reads the name through the entry
    // pointer it is given here.
    entry->full_name = full_name;
    entry->group = avahi_entry_group_new(session_->client(), &AvahiResponder::on_group_state, entry.get());
    if (!entry->group) return std::unexpected(avahi_error_text(avahi_client_errno(session_->client())));

    AvahiStringList* txt = nullptr;
    // Each call returns the new head of the list, and null is the empty list, so a record without
    // properties passes null.
    for (const auto& [key, value] : record.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    const auto type = split_service_type(record.service_type);
    // The null host makes the daemon use its own host name, and the unspecified interface and
    // protocol announce the service on all that the daemon uses.
    int rc = avahi_entry_group_add_service_strlst(
        entry->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), record.instance_name.c_str(),
        type.type.c_str(), type.domain.empty() ? nullptr : type.domain.c_str(), nullptr, record.port, txt);
    avahi_string_list_free(txt);
    // Adding the service only fills the group; nothing is announced until the commit. rc keeps the
    // first error, so one branch handles a failure of either step, and the name stays free for
    // another try.
    if (rc >= 0) rc = avahi_entry_group_commit(entry->group);
    if (rc < 0) {
      avahi_entry_group_free(entry->group);
      return std::unexpected(avahi_error_text(rc));
    }
    // Moving the unique_ptr leaves the Group at its address, so the pointer Avahi holds as
    // userdata stays valid.
    groups_.emplace(full_name, std::move(entry));
    return {};
  }

  void unregister_service(std::string_view full_name) override {
    if (!session_) return;
    auto lock = session_->lock();
    auto it = groups_.find(full_name);
    // An unknown name, or one already withdrawn, is ignored.
    if (it == groups_.end()) return;
    // Freeing the group withdraws its records; the daemon sends the goodbyes on its own.
    avahi_entry_group_free(it->second->group);
    groups_.erase(it);
  }

  // Repeatable, as the destructor calls it again: with session_ gone it returns at once, and
  // register_service refuses from then on.
  void shutdown() override {
    if (!session_) return;
    {
      // The inner scope gives the lock back before stop(), which would otherwise wait for a poll
      // thread that is itself waiting for the lock.
      auto lock = session_->lock();
      for (auto& [name, entry] : groups_) avahi_entry_group_free(entry->group);
    }
    session_->stop();
    // Cleared after the thread has been joined, since a callback may read a Group until then.
    groups_.clear();
    session_.reset();
  }

 private:
  struct Group {
    std::string full_name;
    AvahiEntryGroup* group = nullptr;
  };

  // Runs on the poll thread: what the daemon reports after register_service has returned.
  static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    const auto* entry = static_cast<const Group*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        log::debug(kTarget, "mDNS: service established", log::kv("name", entry->full_name));
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        log::warn(kTarget, "mDNS: service name collision", log::kv("name", entry->full_name));
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        log::warn(kTarget, "mDNS: service registration failed", log::kv("name", entry->full_name),
                  log::kv("error", avahi_error_text(avahi_client_errno(avahi_entry_group_get_client(group)))));
        break;
      default: break;
    }
  }

  std::unique_ptr<AvahiSession> session_;
  std::map<std::string, std::unique_ptr<Group>, std::less<>> groups_;
};

class AvahiBrowser final : public MdnsBrowser {
 public:
  static std::expected<std::unique_ptr<MdnsBrowser>, std::string> start(std::string_view service_type) {
    auto b = std::unique_ptr<AvahiBrowser>(new AvahiBrowser());
    // The browser exists before its session because the client callback may fire during this call.
    // It touches just the mutex, the flag and the condition variable, which are ready by then.
    auto session = AvahiSession::start(&AvahiBrowser::on_client_state, b.get());
    if (!session) return std::unexpected(std::move(session.error()));
    b->session_ = std::move(*session);
    const auto type = split_service_type(service_type);
    // The poll thread is already running, so creating the browser needs the lock. Declared after
    // b, it is released before b is destroyed on the error return, whose destructor joins that
    // thread.
    auto lock = b->session_->lock();
    b->browser_ = avahi_service_browser_new(b->session_->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            type.type.c_str(), type.domain.empty() ? nullptr : type.domain.c_str(),
                                            AvahiLookupFlags(0), &AvahiBrowser::on_browse, b.get());
    if (!b->browser_) return std::unexpected(avahi_error_text(avahi_client_errno(b->session_->client())));
    return std::unique_ptr<MdnsBrowser>(std::move(b));
  }

  // Freeing the client frees the browser and every resolver still running.
  ~AvahiBrowser() override {
    // Stopped here explicitly because session_ is declared first and would be destroyed last,
    // after the queue and mutex that the callbacks use.
    if (session_) session_->stop();
  }

  std::optional<ResolvedService> next_resolved(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !found_.empty() || ended_; })) return std::nullopt;
    // Services still queued when the browse ends are handed out first; after that each call
    // returns none without waiting.
    if (found_.empty()) return std::nullopt;
    auto s = std::move(found_.front());
    found_.pop_front();
    return s;
  }

 private:
  AvahiBrowser() = default;

  // At most this many resolved services wait to be read; a crowded network cannot grow it.
  static constexpr std::size_t kMaxQueued = 64;

  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ready_.notify_all();
  }

  static void on_client_state(AvahiClient*, AvahiClientState state, void* userdata) {
    if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiBrowser*>(userdata)->end();
  }

  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex iface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    if (event == AVAHI_BROWSER_FAILURE) {
      self->end();
      return;
    }
    // Removals and the end-of-batch events are ignored, so a service that disappears is not
    // reported.
    if (event != AVAHI_BROWSER_NEW) return;
    // Resolves on the interface and protocol of the event. A service seen on two interfaces brings
    // two events and can be queued twice. The resolver pointer is not kept, as on_resolve frees
    // it.
    avahi_service_resolver_new(avahi_service_browser_get_client(browser), iface, protocol, name, type, domain,
                               AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &AvahiBrowser::on_resolve, self);
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char*, const AvahiAddress*,
                         uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && name && type && domain) {
      std::lock_guard lock(self->mutex_);
      // With 64 waiting, a new result is dropped and the older ones stay.
      if (self->found_.size() < kMaxQueued) {
        // Rebuilds the form of ServiceRecord::full_name: "Kitchen", "_ipp._tcp" and "local" give
        // "Kitchen._ipp._tcp.local.".
        self->found_.push_back({std::string(name) + "." + type + "." + domain + ".", port});
        self->ready_.notify_all();
      }
    }
    // Reached on success and failure alike, so each resolver gives one answer at most and later
    // changes to the service are not followed.
    avahi_service_resolver_free(resolver);
  }

  std::unique_ptr<AvahiSession> session_;
  AvahiServiceBrowser* browser_ = nullptr;
  // Guards found_ and ended_, which the poll thread writes and next_resolved reads. It is separate
  // from the poll lock, so a waiting reader does not hold up Avahi.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ResolvedService> found_;
  bool ended_ = false;
};

}  // namespace

std::expected<std::unique_ptr<MdnsResponder>, std::string> start_avahi_responder() {
  auto session = AvahiSession::start(&log_client_state, nullptr);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::make_unique<AvahiResponder>(std::move(*session));
}

std::expected<std::unique_ptr<MdnsBrowser>, std::string> start_avahi_browser(std::string_view service_type) {
  return AvahiBrowser::start(service_type);
}

// Nothing connects to the daemon until the returned factory is called.
ResponderFactory system_responder() { return &start_avahi_responder; }

BrowserFactory system_browser() { return &start_avahi_browser; }

}  // namespace ferrowind::net
