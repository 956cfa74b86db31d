/*
 * Serves the server-sent event stream. A GET reads an optional meters filter, subscribes to the
 * EventHub, and hands httplib a chunked content provider that writes one piece per call. The first
 * call sends a greeting so the headers leave at once. Each later call waits up to five seconds for
 * the subscription's next text: an empty text becomes an idle comment that keeps the connection
 * open, and no text ends the stream.
 */
#include "ApiError.h"
#include "DeviceRequests.h"
#include "EventHub.h"
#include "HttpExchange.h"
#include "RouteTable.h"

#include <fmt/format.h>
#include <httplib.h>

namespace vexad {

void addEventRoutes(httplib::Server& server, EventHub& events) {
    server.Get("/api/v1/events", [&events](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            EventHub::MeterFilter filter;
            if (req.has_param("meters")) {
                const auto value = req.get_param_value("meters");
                // "none" clears `all` and names no serial, and "all" leaves the filter as it was
                // built. Any other value is a comma-separated list of serials.
                if (value == "none") {
                    filter.all = false;
                } else if (value != "all") {
                    filter.all = false;
                    std::string_view rest = value;
                    // For example, "A,B," yields A and B, because the trailing comma leaves
                    // nothing to read. A leading or doubled comma adds an empty serial.
                    while (!rest.empty()) {
                        const auto comma = rest.find(',');
                        filter.serials.emplace(rest.substr(0, comma));
                        rest = comma == std::string_view::npos ? std::string_view{}
                                                               : rest.substr(comma + 1);
                    }
                }
            }
            std::shared_ptr<EventHub::Subscription> subscription = events.subscribe(filter);
            // A null subscription means the hub refused another stream, so the client gets 503
            // before any stream starts.
            if (!subscription) {
                throw ApiError(503, "too-many-streams",
                               "too many event streams are open; close one and try again");
            }
            // The flag is held by a shared pointer so that every call of the provider, and every
            // copy of the lambda, sees the same state.
            auto first = std::make_shared<bool>(true);
            res.set_chunked_content_provider(
                "text/event-stream", [subscription, first](size_t, httplib::DataSink& sink) {
                    if (*first) {
                        *first = false;
                        // Headers out at once; clients reconnect after two seconds.
                        const std::string hello = "retry: 2000\n: connected\n\n";
                        return sink.write(hello.data(), hello.size());
                    }
                    const auto text = subscription->next(std::chrono::seconds(5));
                    // No text ends the stream. Returning true after done() lets httplib finish the
                    // response normally instead of treating it as a write failure.
                    if (!text) {
                        sink.done();
                        return true;
                    }
                    const std::string out = text->empty() ? std::string(": idle\n\n") : *text;
                    return sink.write(out.data(), out.size());
                });
        });
    });
}

} // namespace vexad
