#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace quorvane::shell {

// The web context of the four views, with memory-pressure settings sized for four small pages: after
// an answer the web process keeps tens of MiB of collectable script heap and caches for minutes
// unless it is told that it is using more than it should.
WebKitWebContext* make_web_context(WebKitWebsiteDataManager* manager);

}  // namespace quorvane::shell
