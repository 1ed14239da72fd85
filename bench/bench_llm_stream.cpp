// Streams 10,000 pieces from a local chat server through LlmClient::chat_stream
// and prints pieces per second and the client's CPU time per piece. The
// server runs in a child process so that the CPU time measured is the
// client's alone (caller and reader thread).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/llm.h"
#include "tests/support/chat_server.h"

namespace {

constexpr int kPieces = 10'000;
constexpr int kRuns = 5;

// RUSAGE_SELF covers all threads of the calling process but not its children, which keeps the
// server's work out of the figure.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Child: serve until the parent closes its end of the pipe.
[[noreturn]] void serve(int port_out, int stop_in) {
  std::vector<std::string> contents;
  contents.reserve(kPieces);
  for (int i = 0; i < kPieces; ++i) contents.push_back("tok" + std::to_string(i % 100) + " ");
  vell::testing::ChatServer server;
  server.set_fallback(vell::testing::stream_reply(contents));
  const int port = server.port();
  // The port goes through the pipe only once the server has one, so the parent's read also serves
  // as the wait for start-up.
  if (write(port_out, &port, sizeof port) != sizeof port) std::_Exit(1);
  char byte;
  // Nothing is ever sent on this pipe. read blocks until the last write end is closed and then
  // returns 0.
  while (read(stop_in, &byte, 1) > 0) {
  }
  // Ends the child without running destructors or flushing stdio buffers inherited through fork.
  std::_Exit(0);
}

}  // namespace

int main() {
  int port_pipe[2];
  int stop_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) return 1;
  // Forking comes before the client is created, so the child starts without any of its threads.
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(port_pipe[0]);
    // The child has to drop its own copy of the write end, or its read in serve() would never see
    // the end of the pipe.
    close(stop_pipe[1]);
    serve(port_pipe[1], stop_pipe[0]);
  }
  // With this copy closed, a child that dies early makes the read below return 0 instead of
  // blocking forever.
  close(port_pipe[1]);
  close(stop_pipe[0]);
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;

  auto client = vell::LlmClient::create(
      {"http://127.0.0.1:" + std::to_string(port) + "/v1", "bench-model", "key"});
  if (!client) return 1;
  const std::vector<vell::ChatMessage> messages = {
      {"You are a helpful assistant.", vell::Role::System},
      {"Tell me a long story.", vell::Role::User}};

  std::printf("bench_llm_stream: %d pieces per stream, %d streams\n", kPieces, kRuns);
  double best_rate = 0;
  double total_cpu = 0;
  double total_wall = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = client->chat_stream(messages, 0.7f, [&](const std::string& piece) {
      ++count;
      bytes += piece.size();
    });
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    // A stream that ends without an error but with pieces missing also counts as failed, since its
    // rate would not be comparable.
    if (!answer || count != kPieces) {
      std::fprintf(stderr, "stream failed: %s (%zu pieces)\n",
                   answer ? "short" : answer.error().c_str(), count);
      return 1;
    }
    const double rate = static_cast<double>(count) / wall;
    best_rate = std::max(best_rate, rate);
    total_cpu += cpu;
    total_wall += wall;
    std::printf("  run %d: %.1f ms, %.0f pieces/s, client CPU %.2f us/piece (%zu bytes)\n", run + 1,
                wall * 1e3, rate, cpu / count * 1e6, bytes);
  }
  // The mean is all 50,000 pieces over the total time, not the average of the five rates.
  std::printf("mean: %.0f pieces/s, best %.0f pieces/s, client CPU %.2f us/piece\n",
              kRuns * kPieces / total_wall, best_rate, total_cpu / (kRuns * kPieces) * 1e6);

  // Closing the pipe is what lets the child exit, so it must come before waitpid.
  close(stop_pipe[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
