#include "service/calls/session_callers.h"

#include <utility>

namespace tarnwick::service {

uint64_t CallerKey(std::string_view caller_session_id) {
  // FNV-1a, then a finaliser that spreads every input bit over the whole
  // word: fixed, so the tags a caller gets do not change between runs.
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : caller_session_id) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3u;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdu;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53u;
  hash ^= hash >> 33;
  return hash;
}

std::string CallerTag(std::string_view caller_session_id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  static constexpr std::string_view kPrefix = "tarnwick-caller-";
  std::string tag(kPrefix.size() + 16, '0');
  tag.replace(0, kPrefix.size(), kPrefix);
  uint64_t key = CallerKey(caller_session_id);
  for (size_t i = tag.size(); i > kPrefix.size(); key >>= 4) {
    tag[--i] = kDigits[key & 0xf];
  }
  return tag;
}

SessionCallers::Visit& SessionCallers::Visit::operator=(
    Visit&& other) noexcept {
  if (this != &other) {
    End();
    table_ = std::exchange(other.table_, nullptr);
    key_ = other.key_;
    generation_ = other.generation_;
  }
  return *this;
}

void SessionCallers::Visit::End() {
  if (table_ == nullptr) return;
  std::exchange(table_, nullptr)->EndVisit(key_, generation_);
}

SessionCallers::SessionCallers(gpr_timespec (*now)(gpr_clock_type),
                               size_t capacity)
    : now_(now), capacity_(capacity == 0 ? 1 : capacity) {
  entries_.reserve(capacity_ < 1024 ? capacity_ : 1024);
}

int64_t SessionCallers::NowNs() const {
  const gpr_timespec now = now_(GPR_CLOCK_MONOTONIC);
  return now.tv_sec * int64_t{1000000000} + now.tv_nsec;
}

SessionCallers::Visit SessionCallers::Begin(
    std::string_view caller_session_id) {
  const int64_t now_ns = NowNs();
  const uint64_t key = CallerKey(caller_session_id);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    ForgetQuiet(now_ns);
    if (entries_.size() >= capacity_) {
      // Pushes out the caller quiet longest.
      Order& oldest = idle_.empty() ? busy_ : idle_;
      Erase(entries_.find(oldest.front()));
    }
    found = entries_.emplace(key, Entry{}).first;
    found->second.generation = next_generation_++;
    found->second.place = idle_.insert(idle_.end(), key);
  }
  Entry& entry = found->second;
  entry.last_call_ns = now_ns;
  ++entry.in_flight;
  Reorder(entry);
  return Visit(this, key, entry.generation);
}

void SessionCallers::EndVisit(uint64_t key, uint64_t generation) {
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.generation != generation) {
    return;  // released, or pushed out, while the call ran
  }
  Entry& entry = found->second;
  entry.last_call_ns = NowNs();
  --entry.in_flight;
  Reorder(entry);
}

bool SessionCallers::Release(std::string_view caller_session_id) {
  const auto found = entries_.find(CallerKey(caller_session_id));
  if (found != entries_.end()) Erase(found);
  ForgetQuiet(NowNs());
  return !entries_.empty();
}

bool SessionCallers::IsPresent(std::string_view caller_session_id) {
  ForgetQuiet(NowNs());
  return entries_.contains(CallerKey(caller_session_id));
}

void SessionCallers::NoteServerSideSessionId(std::string_view id) {
  if (!id.empty() && id != server_side_session_id_) {
    server_side_session_id_.assign(id);
  }
}

void SessionCallers::ForgetQuiet(int64_t now_ns) {
  constexpr int64_t kLimitNs = kIdleLimitSeconds * int64_t{1000000000};
  while (!idle_.empty()) {
    const auto oldest = entries_.find(idle_.front());
    if (now_ns - oldest->second.last_call_ns < kLimitNs) return;
    Erase(oldest);
  }
}

void SessionCallers::Erase(
    std::unordered_map<uint64_t, Entry>::iterator entry) {
  (entry->second.busy ? busy_ : idle_).erase(entry->second.place);
  entries_.erase(entry);
}

void SessionCallers::Reorder(Entry& entry) {
  Order& from = entry.busy ? busy_ : idle_;
  entry.busy = entry.in_flight > 0;
  Order& to = entry.busy ? busy_ : idle_;
  to.splice(to.end(), from, entry.place);  // `place` stays valid
}

}  // namespace tarnwick::service
