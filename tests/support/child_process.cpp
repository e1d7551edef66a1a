#include "run_program.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace diag::testing {

namespace {

std::string temp_file(const std::string& contents) {
  char name[] = "/tmp/diag-test-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t put = write(fd, contents.data() + done, contents.size() - done);
    if (put <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(put);
  }
  close(fd);
  return name;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Files rather than pipes carry the bytes both ways, so no input size or
// output size can deadlock the test against the child.
Result run_program(const std::string& path, const std::vector<std::string>& args,
                   const std::string& input, const Options& options) {
  std::string in_path = options.stdin_path.empty() ? temp_file(input) : options.stdin_path;
  std::string out_path = options.stdout_path.empty() ? temp_file("") : options.stdout_path;
  std::string err_path = temp_file("");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.address_space_limit) {
      rlimit limit{options.address_space_limit, options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Result r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (options.stdout_path.empty()) {
    r.out = slurp(out_path);
    unlink(out_path.c_str());
  }
  r.err = slurp(err_path);
  unlink(err_path.c_str());
  if (options.stdin_path.empty()) unlink(in_path.c_str());
  return r;
}

}  // namespace diag::testing
