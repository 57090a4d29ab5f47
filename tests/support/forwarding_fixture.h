// The base of the in-process forwarding tests: the proxy under test in
// front of either the typed fake upstream or the scripted one, and the check
// that no test let the token into the log.
#ifndef TARNWICK_TESTS_SUPPORT_FORWARDING_FIXTURE_H_
#define TARNWICK_TESTS_SUPPORT_FORWARDING_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "support/captured_log.h"
#include "support/fake_upstream.h"
#include "support/in_process_proxy.h"
#include "support/scripted_upstream.h"
#include "support/test_certs.h"

namespace tarnwick::test_support {

// `Base` is ::testing::Test or a ::testing::TestWithParam<...>. A test
// starts one pair with StartWithFake() or StartWithScripted(); both assert,
// so the test body checks HasFatalFailure() only where it matters. Lives on
// the test's thread.
template <typename Base = ::testing::Test>
class ForwardingTestBase : public Base {
 protected:
  void TearDown() override {
    // Upstreams first: they end the calls still open, which the proxy's
    // shutdown waits for.
    fake_.reset();
    scripted_.reset();
    proxy_.reset();
    CapturedLog::Get().ExpectNoToken();
  }

  void StartWithFake(InProcessProxy::Options options = {}) {
    InitProcess();
    std::string error;
    fake_ = FakeUpstream::Start(Certificates().server_cert,
                                Certificates().server_key, 0, &error);
    ASSERT_NE(fake_, nullptr) << error;
    proxy_ = InProcessProxy::Start(fake_->port(), std::move(options));
    ASSERT_NE(proxy_, nullptr);
  }

  void StartWithScripted() {
    scripted_ = ScriptedUpstream::Start();
    ASSERT_NE(scripted_, nullptr);
    proxy_ = InProcessProxy::Start(scripted_->port());
    ASSERT_NE(proxy_, nullptr);
  }

  std::unique_ptr<FakeUpstream> fake_;
  std::unique_ptr<ScriptedUpstream> scripted_;
  std::unique_ptr<InProcessProxy> proxy_;
};

using ForwardingTest = ForwardingTestBase<>;

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_FORWARDING_FIXTURE_H_
