// The two plug-ins that start-up registers.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app.h"

namespace zorvan::desktop {

// Requests made by the page. The page is granted none of its commands; what
// remains is its cookie store, kept in ".cookies" in the application's cache
// folder: opened (or created) at start, written back at the end of the
// process. A folder or file that cannot be made stops the start-up.
class HttpPlugin : public Plugin {
 public:
  ~HttpPlugin() override;
  std::string name() const override { return "http"; }
  base::Status SetUp(App& app) override;
  void OnExit(App& app) override;

 private:
  int fd_ = -1;
  nlohmann::json store_ = nlohmann::json::array();
};

// Child processes: programs that lie beside the application's executable.
class ShellPlugin : public Plugin {
 public:
  std::string name() const override { return "shell"; }
  base::Status SetUp(App& app) override;
  // The path of `program` in the folder of our own executable.
  base::Result<std::string> Beside(const std::string& program) const;

 private:
  std::string exe_dir_;
};

}  // namespace zorvan::desktop
