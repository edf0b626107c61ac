/*
 * Loads the catalog packages once for a whole test process and builds request values for the
 * tests. Registering the GoogleTest environment in a global's initializer means that linking this
 * code in is enough. FLoaders holds the loaders from SetUp until TearDown.
 */
#include "tests/web/Web.Test.Packages.h"

#include <gtest/gtest.h>

#include <memory>

#include "framework/Package.Discovery.h"
#include "platform/methods/Session.Manager.h"

namespace {

class TCatalogPackagesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LoadCatalogPackages(FindCatalogPackages(APPSERVER_BIN_DIR), FLoaders);
    // Without a package each later test would fail for an unclear reason, so setup fails here and
    // names the directory.
    ASSERT_FALSE(FLoaders.empty()) << "no catalog packages in " << APPSERVER_BIN_DIR;
  }
  void TearDown() override {
    // Sessions and modules go while FLoaders still holds the packages; clearing it has to stay the
    // last step.
    TSessionManager::Instance().TerminateAllSessions();
    WebRequestHandler()->FreeWebModules();
    WebRequestHandler()->SetWebModuleClass(nullptr);
    FLoaders.clear();
  }

 private:
  std::vector<std::shared_ptr<IPackageLoader>> FLoaders;
};

// GoogleTest takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const GCatalogPackages =
    ::testing::AddGlobalTestEnvironment(std::make_unique<TCatalogPackagesEnvironment>().release());

}  // namespace

TWebRequest MakeWebRequest(std::string aMethod, std::string aPath, std::string aBody,
                           std::vector<std::pair<std::string, std::string>> aHeaders) {
  TWebRequest request;
  request.Method = std::move(aMethod);
  request.PathInfo = std::move(aPath);
  request.Body = std::move(aBody);
  request.Headers = std::move(aHeaders);
  return request;
}
