// Loaded into the presenter's web content process. The page speaks to the presenter through
// window.webkit.messageHandlers.stagoraFrame.postMessage(body); this extension provides that
// object in every frame itself, so that each message reaches the presenter together with the
// facts the presenter must check and that the web content process alone knows: whether the
// posting frame is the page's main frame, and that frame's current address.
//
// The presenter registers no handler of its own under that name, so the page has no other way
// to reach it: the object below is the only channel, and it cannot be replaced by the page
// because it is installed before any page script runs and is neither writable nor configurable.

#include <webkit/webkit-web-process-extension.h>

#include <jsc/jsc.h>

namespace {

constexpr const char* messageName = "stagora-frame-message";

struct PostTarget {
    GWeakRef page;
    GWeakRef frame;
};

void freePostTarget(gpointer data) {
    auto* target = static_cast<PostTarget*>(data);
    g_weak_ref_clear(&target->page);
    g_weak_ref_clear(&target->frame);
    delete target;
}

// Called by the page's script with the message body.
void post(JSCValue* body, gpointer data) {
    auto* target = static_cast<PostTarget*>(data);
    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&target->page));
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&target->frame));
    if (page && frame) {
        // The body travels as JSON text; a value that JSON cannot hold travels as nothing and the
        // presenter drops it.
        JSCContext* context = jsc_value_get_context(body);
        char* json = jsc_value_to_json(body, 0);
        if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
        const char* uri = webkit_frame_get_uri(frame);
        GVariant* parameters = g_variant_new("(bbsbs)", webkit_frame_is_main_frame(frame), uri != nullptr,
                                             uri ? uri : "", json != nullptr, json ? json : "");
        webkit_web_page_send_message_to_view(page, webkit_user_message_new(messageName, parameters), nullptr,
                                             nullptr, nullptr);
        g_free(json);
    }
    if (frame) g_object_unref(frame);
    if (page) g_object_unref(page);
}

constexpr const char* installer = R"JS(
(function (post) {
  'use strict';
  const handler = Object.freeze({ postMessage: function (body) { post(body); } });
  const namespace = Object.freeze({ messageHandlers: Object.freeze({ stagoraFrame: handler }) });
  Object.defineProperty(window, 'webkit', { value: namespace, writable: false, configurable: false, enumerable: false });
})
)JS";

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    auto* target = new PostTarget;
    g_weak_ref_init(&target->page, page);
    g_weak_ref_init(&target->frame, frame);
    JSCValue* function = jsc_value_new_function(context, nullptr, G_CALLBACK(post), target, freePostTarget,
                                                G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    JSCValue* install = jsc_context_evaluate(context, installer, -1);
    if (install && jsc_value_is_function(install)) {
        JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, function, G_TYPE_NONE);
        if (result) g_object_unref(result);
    }
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    if (install) g_object_unref(install);
    g_object_unref(function);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(WebKitWebProcessExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared),
                     nullptr);
}
