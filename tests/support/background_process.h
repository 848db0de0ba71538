// A peer program (a Prometheus server, say) run in the background for the
// length of a test: started with its output in a file, ended by SIGTERM
// (SIGKILL if it lingers) when the test is done.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess() { Stop(); }

  // Starts argv[0] (searched on PATH) with its standard output and error
  // appended to output_file; false when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& output_file);
  // True while it has not ended.
  bool Running();
  // Ends it and waits for it (at most about 10 seconds).
  void Stop();

 private:
  pid_t pid_ = -1;
};
