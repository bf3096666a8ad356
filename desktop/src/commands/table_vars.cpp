// Commands of environments and secrets. One entry per command: name, what it uses, the arguments in
// reading order, and the body.
//
// The environment commands check their root, change the environment files under the program's one
// environment file lock, and reply with the collection read afresh from disk. The secret command
// stores one secret in the credential store. File work and credential-store calls (synchronous
// D-Bus round trips) run as file jobs of the runtime, never on the io threads.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/app_error.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "commands/collection_reply.hpp"
#include "commands/command_spec.hpp"
#include "commands/file_job.hpp"
#include "commands/table_parts.hpp"
#include "import/environment_import.hpp"
#include "model/collection_dto.hpp"
#include "model/environment_files.hpp"
#include "model/model_json.hpp"
#include "vars/keychain_secret_store.hpp"

namespace kv::commands {

// ---- argument and reply forms ----------------------------------------------------------------

using EnvironmentArg = model::Environment;


namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Task;
using model::CollectionDto;

namespace {

// The collection read again after a change that succeeded; a change that failed is the reply.
Result<CollectionDto> environments_reloaded_after(const fs::path& root, const base::Status& done) {
    if (!done) return fail(done.error());
    return model::load_collection_dto(root);
}

// ---- Environments --------------------------------------------------------------------------

Task<Result<CollectionDto>> environment_save(Context c, std::string root, std::optional<std::string> previous_name,
                                             model::Environment environment) {
    auto work = [&]() -> Result<CollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        return environments_reloaded_after(*folder,
                              model::save_environment(c.state->environment_file_lock, *folder, previous_name, environment));
    };
    co_return co_await file_job(c, std::move(work));
}

Task<Result<CollectionDto>> environment_delete(Context c, std::string root, std::string name) {
    auto work = [&]() -> Result<CollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        return environments_reloaded_after(*folder, model::delete_environment(c.state->environment_file_lock, *folder, name));
    };
    co_return co_await file_job(c, std::move(work));
}

Task<Result<CollectionDto>> environment_import(Context c, std::string root, std::string source_path) {
    auto work = [&]() -> Result<CollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        auto source = base::require_existing_file(source_path);
        if (!source) return fail(std::move(source.error()));
        auto text = base::read_utf8_file(*source);
        if (!text) return fail(base::io_error_for_path(*source, text.error()));
        auto environment = import::import_environment_text(*text);
        if (!environment) return fail(std::move(environment.error()));
        return environments_reloaded_after(*folder,
                              model::save_environment_new(c.state->environment_file_lock, *folder, *environment));
    };
    co_return co_await file_job(c, std::move(work));
}

// ---- Secrets -------------------------------------------------------------------------------

// Stores the value under the key trimmed of Unicode white space; the value is stored as it is,
// the empty text included.
Task<Result<std::nullptr_t>> secret_set(Context c, std::string key, std::string value) {
    const std::string trimmed(base::trim_unicode_space(key));
    if (trimmed.empty()) co_return fail(base::app_error_new("invalid_secret", "secret key is required"));
    auto store = [&trimmed, &value]() -> base::Status {
        vars::KeychainSecretStore keychain;
        return keychain.set(trimmed, value);
    };
    auto stored = co_await file_job(c, std::move(store));
    if (!stored) co_return fail(std::move(stored.error()));
    co_return nullptr;
}

}  // namespace

void add_vars_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        command("environment_save", S,
                args(text("root"), opt_text("previousName"), record<EnvironmentArg>("environment")),
                &environment_save),
        command("environment_delete", S, args(text("root"), text("name")), &environment_delete),
        command("environment_import", S, args(text("root"), text("sourcePath")), &environment_import),
        command("secret_set", none, args(text("key"), text("value")), &secret_set),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
