// appserver-catalog: loads the catalog packages of a directory the way the
// host does and lists what each registers, so that a package author can check
// a package before deploying it; or prints the OpenAPI document the host
// would serve for them.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "framework/Catalog.h"
#include "framework/Package.Discovery.h"
#include "framework/Package.Loader.h"
#include "framework/Platform.h"
#include "platform/methods/HTTP.Method.Description.h"
#include "tools/Catalog.Probe.h"

namespace {

void PrintServerClass(const TServerClassDescriptor& aClass) {
  std::cout << "  " << aClass.ClassName << "\n";
  for (const auto& method : aClass.Methods) {
    std::cout << "    " << method.Name << "(";
    for (std::size_t index = 0; index < method.Parameters.size(); ++index) {
      const auto& parameter = method.Parameters[index];
      std::cout << (index == 0 ? "" : ", ") << parameter.Name << ": " << ValueTypeName(parameter.Type);
    }
    std::cout << ") -> " << ValueTypeName(method.ResultType) << "\n";
  }
}

// The loader yields class names, so the descriptors come from the process-wide factory. That
// factory is shared by the packages loaded so far, hence the comparison by name; a name with no
// registration prints nothing.
void PrintPackage(const IPackageLoader& aLoader) {
  std::cout << aLoader.GetPath() << "\n";
  if (aLoader.GetServerClassNames().empty()) std::cout << "  (no server classes)\n";
  for (const auto& name : aLoader.GetServerClassNames()) {
    TServerMethodFactory::Instance().ForEach([&](const std::string& aName, const IServerMethodFactory& aFactory) {
      if (aName == name) PrintServerClass(aFactory.GetDescriptor());
    });
  }
}

}  // namespace

// The probe: loads the one package and ends, 0 when it loaded, 1 when it
// could not, having said why.
int Probe(const std::filesystem::path& aPackage) {
  // The exit codes tell the parent process the two outcomes apart. An exception not derived from
  // std::exception passes this handler and also main, where the call stands outside the try block,
  // so it ends the process and counts as an ending, not as a report.
  try {
    const TPackageLoader loader(aPackage, true);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "appserver-catalog: " << error.what() << "\n";
    return 1;
  }
}

int main(int argc, char** argv) {
  const std::string usage = "Usage: appserver-catalog [--openapi] [directory]\n"
                            "Loads every *" + std::string(CatalogPackageSuffix()) +
                            " file of the directory (default: the directory of this program)\n"
                            "and lists each package with its server classes and methods.\n"
                            "Each package is first loaded in a process of its own, so that one that\n"
                            "ends the process it loads in is reported with its exit code or signal.\n"
                            "  --openapi  Print instead the OpenAPI document that the host serves at\n"
                            "             /appserver/openapi.json for these packages.\n"
                            "Exits with 1 when a package fails to load.\n";
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Tested before any other option, because "--probe" with a path makes two arguments, which the
  // check below would answer with the usage text.
  if (arguments.size() == 2 && arguments[0] == ProbeSwitch) return Probe(arguments[1]);
  const auto openAPIOption = std::find(arguments.begin(), arguments.end(), "--openapi");
  const bool openAPI = openAPIOption != arguments.end();
  if (openAPI) arguments.erase(openAPIOption);
  if (arguments.size() > 1 || (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h"))) {
    std::cout << usage;
    // 2 marks a wrong command line, apart from the 1 for a package that failed; help that was
    // asked for is a success.
    return arguments.size() > 1 ? 2 : 0;
  }
  try {
    const std::filesystem::path directory =
        arguments.empty() ? ExecutableDirectory() : std::filesystem::path(arguments[0]);
    const auto files = FindCatalogPackages(directory);
    if (!openAPI) std::cout << "Catalog packages in " << directory.string() << ": " << files.size() << "\n";
    std::vector<std::shared_ptr<IPackageLoader>> loaders;
    std::size_t failed = 0;
    for (const auto& file : files) {
      // The probe writes to the same streams.
      std::cout.flush();
      const TProbeResult probe = ProbePackage(file);
      // A package that failed its probe is not loaded into this process; the loop goes on, so one
      // run covers the remaining files too.
      if (!probe.Loaded) {
        ++failed;
        // A probe that reported has already put its reason on the shared error stream; a message
        // is needed here just where the package ended the probe first.
        if (!probe.Reported) {
          std::cerr << "appserver-catalog: The package \"" << file.string()
                    << "\" ended the process that loaded it, with " << probe.Ending << "\n";
        }
        continue;
      }
      loaders.push_back(std::make_shared<TPackageLoader>(file, true));
      if (!openAPI) PrintPackage(*loaders.back());
    }
    if (openAPI) {
      // With --openapi standard output carries the document alone, and nothing at all after a
      // failure, so that a document lacking a package's classes is not taken for the full one.
      if (failed == 0) std::cout << OpenAPIDocumentOf(TServerMethodFactory::Instance()) << "\n";
    } else {
      std::size_t classes = 0;
      for (const auto& loader : loaders) classes += loader->GetServerClassNames().size();
      std::cout << loaders.size() << " package(s), " << classes << " server class(es)";
      if (failed != 0) std::cout << "; " << failed << " package(s) failed to load";
      std::cout << "\n";
    }
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    // Sends out the listing gathered so far before the error, so that the two keep their order on
    // a shared terminal.
    std::cout.flush();
    std::cerr << "appserver-catalog: " << error.what() << "\n";
    return 1;
  }
}
