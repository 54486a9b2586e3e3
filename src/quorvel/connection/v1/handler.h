// The handlers of the requests a connection with a workspace serves, one per
// request kind (Start and ChangeShowDirectory are the connection's own, in
// connection.cpp). Each checks its request, UUID texts first, in field
// order, then sends one catalogue message to the current workspace and waits
// for it; nothing is sent when a check fails.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/quorvel.h"
#include "proto/zq_data.h"
#include "quorvel/connection/v1/request_error.h"
#include "quorvel/model/uuid.h"
#include "quorvel/workspace/workspace.h"

namespace quorvel::connection::v1::handler {

using Outcome = std::expected<proto::Response, RequestError>;
using WorkspaceAddress = actor::Address<workspace::Workspace>;

// A UUID text in any of the four forms the parser reads; otherwise Uuid with
// the parser's fault.
std::expected<model::Uuid, RequestError> parse_uuid(std::string_view text);
// Every text in order; the first bad one gives its Uuid error.
std::expected<std::vector<model::Uuid>, RequestError> parse_uuids(const std::vector<std::string>& texts);

// The first field of a transformation whose number is not finite (NaN or
// infinite), named as the host's message names it ("position",
// "effects[0].variables[2].value", "effects[1].variables[0].color.red"); nothing
// when every number is finite. The catalogue has no stored form for such a
// number, so ApplyTransformation refuses it (InvalidRequest) before sending.
std::optional<std::string> non_finite_field(const zq::data::Transformation& transformation);

asio::awaitable<Outcome> add_media_reference(WorkspaceAddress workspace, zq::data::AddMediaReference request);
asio::awaitable<Outcome> duplicate_media_reference(WorkspaceAddress workspace,
                                                   zq::data::DuplicateMediaReference request);
asio::awaitable<Outcome> apply_transformation(WorkspaceAddress workspace, zq::data::ApplyTransformation request);
asio::awaitable<Outcome> remove_media_references(WorkspaceAddress workspace,
                                                 zq::data::RemoveMediaReferences request);
asio::awaitable<Outcome> trigger_media_reference(WorkspaceAddress workspace,
                                                 zq::data::TriggerMediaReference request);
Outcome ping(const zq::data::Ping& request);

}  // namespace quorvel::connection::v1::handler
