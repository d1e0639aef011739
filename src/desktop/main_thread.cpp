/*
 * Queues closures on GLib's default main context: post_to_main moves the closure to the heap, the
 * idle source runs it once on the event loop, and the source's destroy callback then deletes it.
 */
#include "desktop/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace zorvik::desktop {

namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

}  // namespace zorvik::desktop
