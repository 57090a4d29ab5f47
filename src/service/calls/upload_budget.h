#ifndef TARNWICK_SERVICE_CALLS_UPLOAD_BUDGET_H_
#define TARNWICK_SERVICE_CALLS_UPLOAD_BUDGET_H_

#include <cstddef>

namespace tarnwick::service {

// The memory that all AddArtifacts uploads held at once may take together:
// one upload alone may take all of it. Each upload charges what it holds
// through a Share of its own and gives it back as it lets go of it.
//
// Threading: no lock. Every upload is a call of the one queue, run on that
// queue's thread alone, and so is every use of its budget. Lifetime: must
// outlive every Share of it.
class UploadBudget {
 public:
  explicit UploadBudget(size_t limit_bytes) : limit_bytes_(limit_bytes) {}
  UploadBudget(const UploadBudget&) = delete;
  UploadBudget& operator=(const UploadBudget&) = delete;

  size_t limit_bytes() const { return limit_bytes_; }
  // What all uploads hold at once.
  size_t held_bytes() const { return held_bytes_; }

  // One upload's part of the budget. Gives back what it still holds when it
  // is destroyed.
  class Share {
   public:
    explicit Share(UploadBudget& budget) : budget_(budget) {}
    ~Share() { ReleaseAll(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // TryCharge() // Charges `bytes` and returns true, unless all uploads
    // would then hold more than the limit: then charges nothing and returns
    // false.
    [[nodiscard]] bool TryCharge(size_t bytes);
    // Release() // Gives `bytes` of what this share charged back, at most
    // what it still holds.
    void Release(size_t bytes);
    void ReleaseAll() { Release(charged_bytes_); }

    size_t charged_bytes() const { return charged_bytes_; }
    const UploadBudget& budget() const { return budget_; }

   private:
    UploadBudget& budget_;
    size_t charged_bytes_ = 0;
  };

 private:
  const size_t limit_bytes_;
  size_t held_bytes_ = 0;
};

}  // namespace tarnwick::service

#endif  // TARNWICK_SERVICE_CALLS_UPLOAD_BUDGET_H_
