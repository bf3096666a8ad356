// Commands of collections and requests. One entry per command: name, what it uses, the arguments in
// reading order, and the body.
//
// Each body checks its root first, runs one operation of the collection files, and replies with
// the collection read afresh from disk. The file work runs as file jobs of the runtime.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app_state.hpp"
#include "app/collection_watcher.hpp"
#include "base/app_error.hpp"
#include "base/text.hpp"

#include "commands/collection_reply.hpp"
#include "commands/command_spec.hpp"
#include "commands/file_job.hpp"
#include "commands/table_parts.hpp"
#include "mock/mock_session.hpp"
#include "mock/record.hpp"
#include "mock/session.hpp"
#include "model/collection.hpp"
#include "model/collection_dto.hpp"
#include "model/model_json.hpp"
#include "model/naming.hpp"
#include "model/request_files.hpp"
#include "model/request_path.hpp"

namespace kv::commands {

// ---- argument and reply forms ----------------------------------------------------------------

using RequestArg = model::Request;
using ExampleListArg = std::vector<model::Example>;
using CollectionMetaArg = model::CollectionMeta;

template <>
struct ReplyForm<model::PathCollectionDto> {
    static ReplyText write(model::PathCollectionDto dto) { return model::write_path_collection_dto(std::move(dto)); }
};

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using base::Task;
using model::CollectionDto;
using model::PathCollectionDto;

namespace {

// The body's file work, as a file job of the runtime: the io threads never touch the disk. The
// job may refer to the body's parameters, which outlive the wait.
// ---- Collections ---------------------------------------------------------------------------

Task<Result<CollectionDto>> collection_open(Context c, std::string root) {
    auto check = [&root] { return base::require_existing_dir(root); };
    auto folder = co_await file_job(c, std::move(check));
    if (!folder) co_return fail(std::move(folder.error()));
    co_return co_await app::collection_watcher(c.app, *c.state, *c.runtime, std::move(*folder));
}

Task<Result<CollectionDto>> collection_reload(Context c, std::string root) {
    auto work = [&root]() -> Result<CollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        return model::load_collection_dto(*folder);
    };
    co_return co_await file_job(c, std::move(work));
}

Task<Result<CollectionDto>> collection_create(Context c, std::string root, std::string name) {
    auto create = [&root, &name]() -> Result<fs::path> {
        auto workspace = base::require_existing_dir(root);
        if (!workspace) return fail(std::move(workspace.error()));
        const std::string trimmed(base::trim_unicode_space(name));
        if (trimmed.empty()) return fail(model::collection_name_required());
        // A collection inside another would break it: its collection.yaml would be read as a request.
        if (auto refused = model::check_new_collection_parent(*workspace); !refused) return fail(std::move(refused.error()));
        auto folder = model::create_unique_folder(*workspace, trimmed, "collection");
        if (!folder) return fail(std::move(folder.error()));
        if (auto created = model::create_collection_files(*folder, trimmed); !created) {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
            return fail(std::move(created.error()));
        }
        return folder;
    };
    auto folder = co_await file_job(c, std::move(create));
    if (!folder) co_return fail(std::move(folder.error()));
    // A watcher failure leaves the new collection on disk.
    co_return co_await app::collection_watcher(c.app, *c.state, *c.runtime, std::move(*folder));
}

Task<Result<std::nullptr_t>> collection_delete(Context c, std::string root) {
    auto check = [&root] { return base::require_existing_dir(root); };
    auto folder = co_await file_job(c, std::move(check));
    if (!folder) co_return fail(std::move(folder.error()));
    // The running mock server stops first, whichever collection it serves; its lock is released
    // before the watcher's is taken, so that no two locks are held at once.
    {
        auto slot = co_await c.state->mock_session.lock();
        auto stop = [session = std::exchange(*slot, nullptr)]() mutable { mock::drop_mock_session(std::move(session)); };
        co_await file_job(c, std::move(stop));
    }
    // Stopping the watcher does not wait for its task.
    c.state->watcher_slot.lock()->stop();
    auto remove = [&folder] { return model::delete_collection_folder(*folder); };
    if (auto deleted = co_await file_job(c, std::move(remove)); !deleted) co_return fail(std::move(deleted.error()));
    co_return nullptr;
}

Task<Result<CollectionDto>> collection_meta_save(Context c, std::string root, model::CollectionMeta meta) {
    auto work = [&root, &meta]() -> Result<CollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        if (auto saved = model::save_collection_meta(*folder, meta); !saved) return fail(std::move(saved.error()));
        return model::load_collection_dto(*folder);
    };
    co_return co_await file_job(c, std::move(work));
}

// ---- Requests ------------------------------------------------------------------------------

// A request path from the page: relative, with "/" or "\\" between its parts. On this system a
// backslash would otherwise be part of a file name, creating a file that the "/" form of every
// later reply could never name again.
fs::path request_path_argument(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return fs::path(std::move(text));
}

// A request path from the page for the collection folder `root`: refused when the listing shows
// another file under it as well (model::refuse_path_shown_for_another).
Result<fs::path> page_request_path(const fs::path& root, std::string text) {
    fs::path path = request_path_argument(std::move(text));
    if (auto ok = model::refuse_path_shown_for_another(root, path); !ok) return fail(std::move(ok.error()));
    return path;
}

// The reply of a command that gave a request a new file: its path in "/" form and the collection.
Result<PathCollectionDto> with_new_path(const fs::path& root, const Result<fs::path>& path) {
    if (!path) return fail(path.error());
    std::string text = base::to_forward_slashes(*path);
    auto collection = model::load_collection_dto(root);
    if (!collection) return fail(std::move(collection.error()));
    return PathCollectionDto{std::move(text), std::move(*collection)};
}

Result<CollectionDto> reloaded_after(const fs::path& root, const base::Status& done) {
    if (!done) return fail(done.error());
    return model::load_collection_dto(root);
}

// A save with expected examples may be that of a mock recording's draft: while the session that
// made it runs, the draft tells which of the request's fields came from its file
// (mock::recorded_draft_request), and those the caller left as they came follow the file as it is
// now (model::save_recorded_draft), so that saving a recording does not undo the edits made to
// the file since.
Task<Result<CollectionDto>> request_save(Context c, std::string root, std::string request_path, model::Request request,
                                         std::optional<std::vector<model::Example>> expected_examples) {
    std::shared_ptr<mock::MockServerState> mock_state;
    if (expected_examples) {
        auto slot = co_await c.state->mock_session.lock();
        if (auto* running = dynamic_cast<mock::RunningMockSession*>(slot->get())) mock_state = running->state();
    }
    auto work = [&]() -> Result<CollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        const auto path = page_request_path(*folder, std::move(request_path));
        if (!path) return fail(path.error());
        std::optional<model::Request> recorded;
        if (mock_state && mock_state->config.root == *folder) recorded = mock::recorded_draft_request(*mock_state, *path);
        if (recorded) {
            return reloaded_after(*folder, model::save_recorded_draft(c.state->request_file_lock, *folder, *path,
                                                                      std::move(request), *expected_examples, *recorded));
        }
        return reloaded_after(*folder, model::save_request(c.state->request_file_lock, *folder, *path, std::move(request), expected_examples));
    };
    co_return co_await file_job(c, std::move(work));
}

Task<Result<PathCollectionDto>> request_rename(Context c, std::string root, std::string request_path, std::string name) {
    auto work = [&]() -> Result<PathCollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        const auto path = page_request_path(*folder, std::move(request_path));
        if (!path) return fail(path.error());
        return with_new_path(*folder, model::rename_request(c.state->request_file_lock, *folder, *path, name));
    };
    co_return co_await file_job(c, std::move(work));
}

Task<Result<CollectionDto>> request_move(Context c, std::string root, std::string from, std::string to) {
    auto work = [&]() -> Result<CollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        const auto source = page_request_path(*folder, std::move(from));
        if (!source) return fail(source.error());
        const auto target = page_request_path(*folder, std::move(to));
        if (!target) return fail(target.error());
        return reloaded_after(*folder, model::move_request(*folder, *source, *target));
    };
    co_return co_await file_job(c, std::move(work));
}

Task<Result<PathCollectionDto>> request_duplicate(Context c, std::string root, std::string request_path) {
    auto work = [&]() -> Result<PathCollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        const auto path = page_request_path(*folder, std::move(request_path));
        if (!path) return fail(path.error());
        return with_new_path(*folder, model::duplicate_request(c.state->request_file_lock, *folder, *path));
    };
    co_return co_await file_job(c, std::move(work));
}

Task<Result<CollectionDto>> request_delete(Context c, std::string root, std::string request_path) {
    auto work = [&]() -> Result<CollectionDto> {
        auto folder = base::require_existing_dir(root);
        if (!folder) return fail(std::move(folder.error()));
        const auto path = page_request_path(*folder, std::move(request_path));
        if (!path) return fail(path.error());
        return reloaded_after(*folder, model::delete_request(*folder, *path));
    };
    co_return co_await file_job(c, std::move(work));
}

}  // namespace

void add_collection_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        command("collection_open", HS, args(text("root")), &collection_open),
        command("collection_reload", none, args(text("root")), &collection_reload),
        command("collection_create", HS, args(text("root"), text("name")), &collection_create),
        command("collection_delete", S, args(text("root")), &collection_delete),
        command("collection_meta_save", none, args(text("root"), record<CollectionMetaArg>("meta")),
                &collection_meta_save),
        command("request_save", S,
                args(text("root"), text("requestPath"), record<RequestArg>("request"),
                     opt_record<ExampleListArg>("expectedExamples")),
                &request_save),
        command("request_rename", S, args(text("root"), text("requestPath"), text("name")), &request_rename),
        command("request_move", none, args(text("root"), text("from"), text("to")), &request_move),
        command("request_duplicate", S, args(text("root"), text("requestPath")), &request_duplicate),
        command("request_delete", none, args(text("root"), text("requestPath")), &request_delete),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
