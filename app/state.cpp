/*
 * Builds the application state from its parts, each created only after the previous one succeeded.
 * start loads the configuration and hands it to create; the first failure ends the chain with an
 * error that names the step.
 */
#include "app/state.h"

#include "app/startup.h"

namespace vell {

Result<std::unique_ptr<AppState>> AppState::create(AppConfig config) {
  auto embedder = Embedder::create(config.embedder);
  if (!embedder) return fail("Failed to init embedder: " + embedder.error());
  auto store = Store::open(config.vell.db_path, config.vell);
  if (!store) return fail("Failed to open store: " + store.error());
  auto llm = LlmClient::create(config.llm);
  if (!llm) return fail("Failed to init LLM: " + llm.error());
  // The config is given away only here, after all three parts have read their settings from it.
  return std::make_unique<AppState>(std::move(embedder).value(), std::move(store).value(),
                                    std::move(llm).value(), std::move(config));
}

Result<std::unique_ptr<AppState>> AppState::start() {
  auto config = load_startup_config();
  if (!config) return config.take_error();
  auto state = create(std::move(config).value());
  if (!state) return fail("Failed to initialize app state: " + state.error());
  return state;
}

}  // namespace vell
