#ifndef TARNWICK_SERVICE_CALLS_SESSION_CALLERS_H_
#define TARNWICK_SERVICE_CALLS_SESSION_CALLERS_H_

#include <grpc/support/time.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::service {

// CallerKey() // Returns a hash of a caller's session id that is the same in
// every process and run, so that what is derived from it upstream stays the
// caller's across restarts.
uint64_t CallerKey(std::string_view caller_session_id);

// CallerTag() // Returns the operation tag that names the caller upstream:
// "tarnwick-caller-" and the 16 lowercase hex digits of its CallerKey().
std::string CallerTag(std::string_view caller_session_id);

// The callers that share the proxy's one upstream session: for each caller
// session id a call was forwarded for, its calls in flight and when its last
// call began or ended. A caller is present until its own release, or until
// it has been quiet for kIdleLimit with no call in flight, which is when a
// Spark Connect server ends an idle session of its own accord. A release
// while others are present must not reach upstream, where it would end
// their session too.
//
// Callers are told apart by CallerKey(), so an id of any length costs the
// same few bytes. The table holds at most `capacity` callers: a new one
// beyond that pushes out the caller quiet longest, one with a call in flight
// only when every caller has one.
//
// Threading: no lock. Every call of the queue runs on its thread, and so
// does every use of the table. Lifetime: must outlive every Visit.
class SessionCallers {
 public:
  // What a Spark Connect server waits, by default, before it ends a session
  // without calls.
  static constexpr int64_t kIdleLimitSeconds = 60 * 60;
  static constexpr size_t kCapacity = 10000;

  // SessionCallers() // `now` is the clock every time is read from.
  explicit SessionCallers(gpr_timespec (*now)(gpr_clock_type),
                          size_t capacity = kCapacity);
  SessionCallers(const SessionCallers&) = delete;
  SessionCallers& operator=(const SessionCallers&) = delete;

  // One forwarded call of one caller, in flight from Begin() until it is
  // destroyed or ended. Movable; a caller released or pushed out meanwhile
  // is not brought back by its end.
  class Visit {
   public:
    Visit() = default;
    Visit(Visit&& other) noexcept { *this = std::move(other); }
    Visit& operator=(Visit&& other) noexcept;
    ~Visit() { End(); }

    // End() // The call is over; does nothing the second time.
    void End();

   private:
    friend class SessionCallers;
    Visit(SessionCallers* table, uint64_t key, uint64_t generation)
        : table_(table), key_(key), generation_(generation) {}

    SessionCallers* table_ = nullptr;
    uint64_t key_ = 0;
    uint64_t generation_ = 0;
  };

  // Begin() // Counts a call of `caller_session_id` in flight from now.
  [[nodiscard]] Visit Begin(std::string_view caller_session_id);

  // Release() // Forgets `caller_session_id` and returns whether another
  // caller is still present, whose session a forwarded release would end.
  bool Release(std::string_view caller_session_id);

  // NoteServerSideSessionId() // Keeps `id`, upstream's name for the session
  // in its latest reply, unless it is empty.
  void NoteServerSideSessionId(std::string_view id);
  // server_side_session_id() // The last id noted; empty before the first.
  const std::string& server_side_session_id() const {
    return server_side_session_id_;
  }

  // How many callers the table holds, present or not yet found quiet.
  size_t size() const { return entries_.size(); }
  // Whether `caller_session_id` is present now.
  bool IsPresent(std::string_view caller_session_id);

 private:
  // Callers in the order of their last call; those with a call in flight
  // apart, since they are never quiet.
  using Order = std::list<uint64_t>;
  struct Entry {
    int64_t last_call_ns = 0;
    size_t in_flight = 0;
    uint64_t generation = 0;
    bool busy = false;  // which order holds it
    Order::iterator place;
  };

  int64_t NowNs() const;
  void EndVisit(uint64_t key, uint64_t generation);
  // Drops the callers quiet longer than the limit.
  void ForgetQuiet(int64_t now_ns);
  void Erase(std::unordered_map<uint64_t, Entry>::iterator entry);
  // Moves `entry` to the end of the order its calls in flight put it in.
  void Reorder(Entry& entry);

  gpr_timespec (*const now_)(gpr_clock_type);
  const size_t capacity_;
  std::unordered_map<uint64_t, Entry> entries_;
  Order idle_;  // no call in flight; quiet longest first
  Order busy_;  // a call in flight; least recent first
  uint64_t next_generation_ = 1;
  std::string server_side_session_id_;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_SESSION_CALLERS_H_
