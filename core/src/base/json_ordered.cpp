/*
 * Members go straight into the underlying vector, which skips the key search of the ordered map's
 * own insertion, while a hash index of key to position finds repeated keys; append leaves that
 * index behind, and the next set catches it up before using it.
 */
#include "base/json_ordered.hpp"

#include <utility>

namespace kv::base {

void OrderedObjectBuilder::set(std::string key, nlohmann::ordered_json value) {
    if (at_.size() < members_.size()) {
        // Members appended before the first set: index them now.
        for (std::size_t i = at_.size(); i < members_.size(); ++i) at_.emplace((members_.begin() + i)->first, i);
    }
    // The key is copied into the index, so it is still whole for the move below; the position
    // stored is the one the new member will take.
    auto [place, fresh] = at_.try_emplace(key, members_.size());
    if (!fresh) {
        (members_.begin() + place->second)->second = std::move(value);
        return;
    }
    static_cast<nlohmann::ordered_json::object_t::Container&>(members_).emplace_back(std::move(key), std::move(value));
}

void OrderedObjectBuilder::append(std::string key, nlohmann::ordered_json value) {
    static_cast<nlohmann::ordered_json::object_t::Container&>(members_).emplace_back(std::move(key), std::move(value));
}

nlohmann::ordered_json OrderedObjectBuilder::finish() && {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out.get_ref<nlohmann::ordered_json::object_t&>() = std::move(members_);
    at_.clear();
    return out;
}

}  // namespace kv::base
