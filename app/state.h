// The one application state of the process.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "app/fair_mutex.h"
#include "core/config.h"
#include "core/conversation.h"
#include "core/embedder.h"
#include "core/llm.h"
#include "core/result.h"
#include "core/store.h"

namespace vell {

struct AppState {
  // The one lock in front of every other field. Users take it for one step at a
  // time through std::lock_guard/std::unique_lock, so a step that fails or
  // throws releases it on the way out; it is never poisoned, and every step
  // leaves the fields consistent before it releases the lock. Takers are served
  // in turn, so a long task that writes in slices lets the window in between.
  FairMutex mutex;
  Embedder embedder;  // proves at start-up that the model loads; commands build their own
  Store store;        // the only writer of the chunk database
  LlmClient llm;      // proves the chat-server settings at start-up
  AppConfig config;   // resolved; read-only after start-up
  std::unordered_map<std::string, Conversation> sessions;

  // A chat turn in flight. Deleting its session stops it and marks it, so that
  // the turn's end does not bring the conversation back.
  struct RunningTurn {
    std::stop_source stop;
    bool deleted = false;  // under `mutex`
  };
  // The turns in flight by session id (under `mutex`); each turn adds itself
  // and takes itself out.
  std::unordered_multimap<std::string, RunningTurn*> running_turns;
  // Successful resets of the index so far (under `mutex`): an ingest that
  // finds it changed between two of its slices knows its run was cleared.
  std::uint64_t index_resets = 0;

  // Held by an ingest across all the slices of its write loop, so that two
  // runs write one after the other with consecutive ids. Taken before `mutex`,
  // never while holding it.
  std::mutex ingest_writes;

  // Builds the embedder, the store and the chat-server client in that order.
  static Result<std::unique_ptr<AppState>> create(AppConfig config);

  // The whole start-up of the process: find and load the configuration, then
  // build the state. The error is the complete standard-error line
  // ("Failed to load config '{}': {}" or "Failed to initialize app state: {}").
  static Result<std::unique_ptr<AppState>> start();

  AppState(Embedder embedder, Store store, LlmClient llm, AppConfig config)
      : embedder(std::move(embedder)),
        store(std::move(store)),
        llm(std::move(llm)),
        config(std::move(config)) {}
};

}  // namespace vell
