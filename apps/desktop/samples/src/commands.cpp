/*
 * Registers the sample browser's and the preview player's commands with a dispatcher. A handler
 * that takes arguments reads them first and hands back an argument error unchanged, then calls the
 * sample library or the player and answers with JSON text. Handlers that need the player or the
 * cache folder share one Services object, which builds both on first use; listing, MIDI and places
 * work without it.
 */
#include "kt_desktop/samples/commands.hpp"

#include "kt_desktop/samples/answers.hpp"
#include "kt_samples/listing.hpp"
#include "kt_samples/meta.hpp"
#include "kt_samples/midi.hpp"

#include <cmath>
#include <mutex>

namespace kt_desktop::samples {
namespace {

using command::CallContext;
using command::CommandError;
using command::CommandResult;
using command::Json;
using command::RunMode;

// Upper bound on the files one samples_meta call works through; paths past it get no entry in the
// answer.
constexpr std::size_t kMaxMetaPaths = 64;

// Failures of the work itself carry the code "samples"; argument errors bypass this helper and
// keep the form the argument reader gave them.
CommandResult samples_error(std::string message) {
    return std::unexpected(CommandError{"samples", std::move(message)});
}

// The services, made by the first command that needs them; every later caller (and every
// concurrent first caller) gets the same ones.
class Services {
public:
    explicit Services(SamplesSources sources) : sources_(std::move(sources)) {}

    // Concurrent first callers block in call_once until the lambda is done. If it throws, the flag
    // stays unset and the next caller tries again. services_ is written nowhere else, so the
    // reference stays good as long as this object lives.
    const SampleServices& get() {
        std::call_once(once_, [this] {
            const float volume = sources_.preview_volume ? sources_.preview_volume() : 1.0F;
            services_ = sources_.make_services ? sources_.make_services(volume)
                                               : default_sample_services(volume);
        });
        return services_;
    }

    // Asked anew on each call, outside call_once, so a changed setting counts from the next play.
    std::optional<std::string> audio_device() const {
        return sources_.audio_device ? sources_.audio_device() : std::nullopt;
    }

private:
    SamplesSources sources_;
    std::once_flag once_;
    SampleServices services_;
};

CommandResult samples_list(const CallContext& call) {
    auto dir = call.args.string("dir");
    if (!dir) {
        return std::unexpected(dir.error());
    }
    auto listed = kt_samples::list_sample_dir(*dir);
    if (!listed) {
        return samples_error(std::move(listed.error()));
    }
    return Json{listing_json(*listed)};
}

CommandResult samples_meta(Services& services, const CallContext& call) {
    auto paths = call.args.strings("paths");
    if (!paths) {
        return std::unexpected(paths.error());
    }
    const std::filesystem::path cache_dir = services.get().cache_dir;
    // Cut before the batch runs, so that paths and results line up: 65 paths become the first 64,
    // without an error.
    if (paths->size() > kMaxMetaPaths) {
        paths->resize(kMaxMetaPaths);
    }
    // An error here fails the whole command; a single file's failure comes back inside its own
    // result.
    auto results = kt_samples::compute_meta_batch(cache_dir, *paths);
    if (!results) {
        return samples_error(std::move(results.error()));
    }
    return Json{meta_entries_json(*paths, *results)};
}

CommandResult samples_midi(const CallContext& call) {
    auto path = call.args.string("path");
    if (!path) {
        return std::unexpected(path.error());
    }
    auto preview = kt_samples::read_midi_file(*path);
    if (!preview) {
        return samples_error(std::move(preview.error()));
    }
    return Json{midi_preview_json(*preview)};
}

CommandResult preview_play(Services& services, const CallContext& call) {
    auto path = call.args.string("path");
    if (!path) {
        return std::unexpected(path.error());
    }
    // Two layers: the outer one fails for a value of the wrong type, the inner one is empty when
    // no value was given, and value_or then supplies 0.0 here and false for looping.
    auto from = call.args.opt_number("from");
    if (!from) {
        return std::unexpected(from.error());
    }
    auto looping = call.args.opt_boolean("looping");
    if (!looping) {
        return std::unexpected(looping.error());
    }
    // Reached once the arguments are good, so a malformed call doesn't make the services. The
    // player that make_services returns must not be null.
    auto& player = *services.get().player;
    const auto played =
        player.play(*path, from->value_or(0.0), looping->value_or(false), services.audio_device());
    if (!played) {
        return samples_error(played.error());
    }
    return Json{kt_samples::preview_state_json(player.state())};
}

} // namespace

SampleServices default_sample_services(float volume) {
    SampleServices services;
    if (auto dir = kt_samples::default_meta_cache_dir()) {
        services.cache_dir = *dir;
    }
    services.player = kt_samples::PreviewPlayer::start(volume);
    return services;
}

void register_samples_commands(command::Dispatcher& dispatcher, SamplesSources sources) {
    // The closures below share ownership, so the services outlive this function. Services holds a
    // once_flag, which can't be copied or moved, hence the pointer.
    auto services = std::make_shared<Services>(std::move(sources));
    // The asynchronous commands run on the blocking pool: they read, decode or wait on the
    // preview thread.
    dispatcher.add("samples_list", RunMode::async, &samples_list);
    dispatcher.add("samples_meta", RunMode::async,
                   [services](const CallContext& call) { return samples_meta(*services, call); });
    dispatcher.add("samples_midi", RunMode::async, &samples_midi);
    dispatcher.add("preview_play", RunMode::async,
                   [services](const CallContext& call) { return preview_play(*services, call); });

    dispatcher.add("samples_places", RunMode::sync, [](const CallContext&) -> CommandResult {
        return Json{places_json(kt_samples::library_roots())};
    });
    // Even a plain state query makes the services when it comes first.
    dispatcher.add("preview_state", RunMode::sync, [services](const CallContext&) -> CommandResult {
        return Json{kt_samples::preview_state_json(services->get().player->state())};
    });
    dispatcher.add("preview_volume", RunMode::sync,
                   [services](const CallContext& call) -> CommandResult {
                       auto v = call.args.number_f32("v");
                       if (!v) {
                           return std::unexpected(v.error());
                       }
                       // Any non-finite value is full volume, infinities included.
                       services->get().player->set_volume(std::isfinite(*v) ? *v : 1.0F);
                       return command::null_json();
                   });
    dispatcher.add("preview_loop", RunMode::sync,
                   [services](const CallContext& call) -> CommandResult {
                       auto value = call.args.boolean("value");
                       if (!value) {
                           return std::unexpected(value.error());
                       }
                       services->get().player->set_loop(*value);
                       return command::null_json();
                   });
    dispatcher.add("preview_seek", RunMode::sync,
                   [services](const CallContext& call) -> CommandResult {
                       auto fraction = call.args.number("fraction");
                       if (!fraction) {
                           return std::unexpected(fraction.error());
                       }
                       services->get().player->seek(*fraction);
                       return command::null_json();
                   });
    dispatcher.add("preview_stop", RunMode::sync, [services](const CallContext&) -> CommandResult {
        services->get().player->stop();
        return command::null_json();
    });
}

} // namespace kt_desktop::samples
