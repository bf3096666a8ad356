#pragma once
// The watcher of an open collection folder. Destroying it stops the watching and releases its
// event handler.

namespace kv::model {

class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
};

}  // namespace kv::model
