// The lab shared by the tests of one process: started by the first test that asks for it,
// stopped by a GoogleTest environment after the last test.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/lab.hpp"

namespace nimbrel::testing {
namespace {

std::unique_ptr<LabServers> shared_lab_instance;
std::string shared_lab_failure;  // a failed start is not retried by every later test

// Stops the shared lab once the last test has run, if any test started it.
class SharedLabEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { shared_lab_instance.reset(); }
};

[[maybe_unused]] ::testing::Environment* const shared_lab_environment =
    ::testing::AddGlobalTestEnvironment(new SharedLabEnvironment);

}  // namespace

LabServers& shared_lab() {
  if (!shared_lab_failure.empty()) throw std::runtime_error(shared_lab_failure);
  if (!shared_lab_instance) {
    try {
      shared_lab_instance = std::make_unique<LabServers>(
          LabOptions{.bind_count = 1, .wrong_name = true, .untrusted = true, .dnsdist = true, .unbound = true});
    } catch (const std::exception& e) {
      shared_lab_failure = e.what();
      throw;
    }
  }
  return *shared_lab_instance;
}

}  // namespace nimbrel::testing
