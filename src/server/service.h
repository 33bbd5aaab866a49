#pragma once
/// The running service: the store, the SMTP intake, the API, the listeners
/// and the threads that serve them, from the start to a clean stop.

#include <memory>

#include "base/error.h"
#include "server/common/log.h"
#include "server/settings.h"
#include "server/store/store.h"

namespace yav::server {

/// The store the settings name, its data directory made (mode 0700) with
/// either engine. With `wait`, a PostgreSQL store is returned before its
/// database is reached: see Store::awaitDatabase(). `log` hears of the
/// database going away and coming back; an offline command needs none.
Expected<std::unique_ptr<Store>> openStore(const Settings& settings, bool wait = false, Log* log = nullptr);

/// `yav-server serve`: runs the service until SIGTERM or SIGINT and returns
/// the exit status. Every line goes to `log`: the `listening on` lines and
/// the first start's tokens as they are, the rest as component lines.
int serve(const Settings& settings, Log& log);

}  // namespace yav::server
