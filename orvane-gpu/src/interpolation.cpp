/*
 * Makes pictures between two frames by giving draws vertex uniforms halfway between those of the
 * previous frame and their own. Each draw is recorded under a key of its shaders and some
 * registers, and is matched to the closest draw not yet taken under the same key in the frame
 * before. A walk over the vertex program finds which uniforms feed positions and which feed
 * texture coordinates, and only the relevant ones are compared and blended. A sudden jump cancels
 * the blend for the whole draw. begin_interpolation_frame must run between frames, as it turns the
 * recorded draws into the ones matched against.
 */
#include "orvane_gpu/interpolation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "orvane_gpu/raster/output_map.h"

namespace orvane_gpu {
namespace {

using shader::DecodedInstruction;
using shader::Opcode;
using shader::ShaderUnit;
using shader::Vec4;

constexpr std::uint64_t key_seed = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t key_multiplier = 0x517CC1B727220A95ull;
constexpr std::uint8_t break_cooldown = 4;  // later matches of the draw a break is remembered for
constexpr std::size_t match_window = 32;    // occurrences searched around a draw's own
constexpr std::uint32_t first_uniform_register = 32;

// The rotation before each step makes the order count, so the same values taken in another order
// give another key.
struct KeyHash {
    std::uint64_t h = key_seed;
    void take(std::uint64_t value) { h = (std::rotl(h, 5) ^ value) * key_multiplier; }
};

void take_unit(KeyHash& key, const ShaderUnit& unit) {
    key.take(shader::unit_program_hash(unit));
    key.take(unit.entry_point);
}

// Marks each instruction a walk from the entry point reaches. A walk only
// moves forward, so it ends. Its course from an instruction depends on the
// index and its range's end alone (ends past the records behave alike), so
// a state an earlier walk went through is not walked again: every state is
// walked once at most, whatever the program words.
std::vector<bool> reachable_instructions(std::span<const DecodedInstruction> records, std::uint32_t entry_point) {
    const std::size_t count = records.size();
    std::vector<bool> reachable(count, false);
    std::unordered_map<std::size_t, std::vector<bool>> walked;  // by range end: the states gone through
    std::vector<std::pair<std::size_t, std::size_t>> work;
    // Claims a state not gone through yet.
    auto claim = [&](std::size_t index, std::size_t end) {
        // An empty range, or a start at or past its end, is refused here, so callers can pass
        // ranges from program words unchecked.
        if (index >= end) return false;
        std::vector<bool>& states = walked[end];
        if (states.empty()) states.assign(count, false);
        if (states[index]) return false;
        states[index] = true;
        return true;
    };
    auto queue = [&](std::size_t start, std::size_t range_end) {
        // Cutting the end to the record count keeps each index in bounds and lets all ends past
        // the records share one set of states.
        std::size_t end = std::min(range_end, count);
        if (claim(start, end)) work.emplace_back(start, end);
    };
    queue(entry_point, count);
    while (!work.empty()) {
        auto [index, end] = work.back();
        work.pop_back();
        for (;;) {
            reachable[index] = true;
            const DecodedInstruction& in = records[index];
            const std::size_t next = index + 1;
            const std::size_t target = shader::flow::dest(in.word);
            const std::size_t target_end = target + shader::flow::num(in.word);
            std::size_t go_on = next;
            switch (in.kind) {
            // Going on at the range's end makes the claim below fail, which stops this walk;
            // queued ones still run.
            case Opcode::End: go_on = end; break;
            case Opcode::Call:
            case Opcode::CallC:
            // The called range is walked as separate work with its own end, while this walk goes
            // on behind the call, whether or not the call is conditional.
            case Opcode::CallU: queue(target, target_end); break;
            case Opcode::IfU:
            case Opcode::IfC:
                // Both branches are walked since the condition is unknown here. For an If at 10
                // with target 15 and count 3, one covers 11 to 14, the other 15 to 17, and this
                // walk goes on at 18. A target that leads backwards ends the walk instead.
                queue(next, std::max(next, target));
                queue(target, target_end);
                go_on = target_end > index ? target_end : end;
                break;
            case Opcode::Loop:
                // The target is the last instruction of the body and belongs to it, hence the 1
                // added. The body is walked once, as repeating it reaches nothing new.
                queue(next, target + 1);
                go_on = target >= index ? target + 1 : end;
                break;
            case Opcode::JmpC:
            // The jump may or may not be taken, so its target is queued and the walk also goes on
            // at the next instruction.
            case Opcode::JmpU: queue(target, end); break;
            default: break;
            }
            if (!claim(go_on, end)) break;
            index = go_on;
        }
    }
    return reachable;
}

bool in_set(const UniformMask& set, std::size_t i) { return set.test(i); }

// Sum of the component distances over the compared uniforms; NaN counts as
// infinitely far.
float distance(const UniformSet& earlier, const UniformSet& now, const UniformMask& compared) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (!in_set(compared, i)) continue;
        const Vec4& a = earlier[i];
        const Vec4& b = now[i];
        sum += ((std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1])) + std::fabs(a[2] - b[2])) + std::fabs(a[3] - b[3]);
    }
    return std::isnan(sum) ? std::numeric_limits<float>::infinity() : sum;
}

// Whole multiples of 1/64 on both sides: a shared uniform stepping so does
// not change. x 64 is exact, so the test is on the product.
bool on_sixty_fourths(float value) {
    // For example 0.25 gives 16 and passes, while 0.01 gives 0.64 and does not.
    float scaled = value * 64.0f;
    return std::trunc(scaled) == scaled;
}

bool component_changes(float earlier, float now, bool shared) {
    if (shared && on_sixty_fourths(earlier) && on_sixty_fourths(now)) return false;
    // Written as a negated equality so that NaN counts as a change.
    return !(earlier == now);
}

// Against what the matched draw moved in its own frame: a jump is an error
// above half a unit and above a quarter of the values' size, or NaN.
bool component_jumps(float earlier, float now, float earlier_delta) {
    float error = std::fabs((now - earlier) - earlier_delta);
    if (std::isnan(error)) return true;
    float size = std::isnan(std::fabs(now)) ? std::fabs(earlier) : std::max(std::fabs(earlier), std::fabs(now));
    // Both limits must be passed. From 10 to 14 after an earlier move of 1, the error is 3, below
    // a quarter of 14, so it is no jump; from 10 to 16 the error is 5, above 4, so it is.
    return error > 0.5f && error > 0.25f * size;
}

UniformMasks masks_for(const ShaderUnit& vertex, OutputRegisterMasks outputs) {
    UniformMasks masks;
    // Without decoded instructions nothing can be ruled out, so all uniforms count as motion and
    // none as shared.
    if (!vertex.prepared) {
        masks.motion_set.set();
        return masks;
    }
    std::span<const DecodedInstruction> records(vertex.prepared->instructions);
    FeedingUniforms geometry = uniforms_feeding_outputs(records, vertex.entry_point, outputs.geometry);
    FeedingUniforms texture = uniforms_feeding_outputs(records, vertex.entry_point, outputs.texture);
    // A uniform read directly for geometry is always motion. One reached only through relative
    // addressing is motion if texture coordinates do not use it, and shared if they also reach it
    // only that way. All others are left alone by the blend.
    masks.motion_set = geometry.direct | (geometry.relative & ~texture.direct & ~texture.relative);
    masks.shared_set = (geometry.relative & texture.relative) & ~geometry.direct & ~texture.direct;
    return masks;
}

const UniformMasks& cached_masks(FrameInterpolator& interpolator, std::span<const std::uint32_t, 768> registers,
                                 const ShaderUnit& vertex) {
    OutputRegisterMasks outputs = output_register_masks(registers);
    // The masks depend on the program, its entry point and the two output masks, so these four
    // make up the key; uniform values play no part.
    UniformMaskKey key{shader::unit_program_hash(vertex), vertex.entry_point, outputs.geometry, outputs.texture};
    auto found = interpolator.mask_cache.find(key);
    if (found != interpolator.mask_cache.end()) return found->second;
    // A full cache is emptied as a whole before the new entry goes in, so a reference returned
    // earlier must not be kept across calls.
    if (interpolator.mask_cache.size() >= mask_cache_limit) interpolator.mask_cache.clear();
    return interpolator.mask_cache.emplace(key, masks_for(vertex, outputs)).first->second;
}

}  // namespace

std::unique_ptr<FrameInterpolator> create_frame_interpolator() { return std::make_unique<FrameInterpolator>(); }

// Uniform values are left out on purpose of the key's use: a draw whose uniforms moved must still
// find its counterpart in the previous frame.
std::uint64_t draw_key(std::span<const std::uint32_t, 768> registers, const ShaderUnit& vertex,
                       const ShaderUnit* geometry) {
    KeyHash key;
    take_unit(key, vertex);
    if (geometry != nullptr) {
        // The extra 1 marks that a geometry unit follows.
        key.take(1);
        take_unit(key, *geometry);
    }
    for (std::uint32_t r = 0x200; r <= 0x228; ++r) key.take(registers[r]);
    for (std::uint32_t r : {0x22Au, 0x25Eu, 0x229u, 0x11Du, 0x11Cu, 0x085u}) key.take(registers[r]);
    return key.h;
}

OutputRegisterMasks output_register_masks(std::span<const std::uint32_t, 768> registers) {
    SemanticMap map = semantic_map(registers);
    auto output_mask = static_cast<std::uint16_t>(registers[0x2BD] & 0xFFFF);
    // Collects the output registers that supply a run of semantic values. A value without a
    // source, or whose slot has no register under the output mask, adds nothing.
    auto registers_of = [&](std::size_t first, std::size_t count) {
        std::uint16_t mask = 0;
        for (std::size_t value = first; value < first + count; ++value) {
            const auto& source = map.values[value];
            if (!source) continue;
            auto reg = output_slot_register(output_mask, source->slot);
            if (reg) mask |= static_cast<std::uint16_t>(1u << *reg);
        }
        return mask;
    };
    OutputRegisterMasks masks;
    masks.geometry = registers_of(clip::position, 4) | registers_of(clip::quaternion, 4) | registers_of(clip::view, 3);
    masks.texture = registers_of(clip::texcoord0, 6);  // coordinates 0, 1 and 2 lie side by side
    return masks;
}

// Works backwards from the wanted outputs: a register that is live makes the sources of each
// reachable instruction writing it live too. Sweeps repeat until nothing is added, so the order of
// instructions, and loops, do not matter. Bits are only ever added, which guarantees an end. If
// instruction 0 copies uniform 5 to temporary 17 and instruction 1 copies 17 to output 0, the
// first sweep marks 17, the second finds uniform 5, and the third changes nothing.
FeedingUniforms uniforms_feeding_outputs(std::span<const DecodedInstruction> records, std::uint32_t entry_point,
                                         std::uint16_t output_mask) {
    std::vector<bool> reachable = reachable_instructions(records, entry_point);
    FeedingUniforms sets;
    std::uint32_t live = output_mask;  // bits 0-15 output registers, 16-31 temporaries
    for (;;) {
        const std::uint32_t live_before = live;
        const FeedingUniforms sets_before = sets;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const DecodedInstruction& in = records[i];
            if (!reachable[i] || !shader::writes_register(in.kind)) continue;
            // A write to a register that is not live cannot reach the wanted outputs as far as
            // known yet; a later sweep looks again.
            if (in.dest > 31 || ((live >> in.dest) & 1) == 0) continue;
            const shader::Operand* sources[] = {&in.source1, &in.source2, &in.source3};
            for (unsigned s = 0; s < shader::counted_sources(in.kind); ++s) {
                const shader::Operand& source = *sources[s];
                if (source.index >= 16 && source.index < first_uniform_register) {
                    live |= 1u << source.index;
                } else if (source.index >= first_uniform_register) {
                    std::size_t u = source.index - first_uniform_register;
                    if (u >= shader::float_uniform_count) continue;
                    if (source.relative == 0) {
                        sets.direct.set(u);
                    } else {
                        // The offset is known only when the shader runs, so each uniform from the
                        // base index to the last one is counted as a possible source.
                        for (std::size_t v = u; v < shader::float_uniform_count; ++v) sets.relative.set(v);
                    }
                }
            }
        }
        if (live == live_before && sets == sets_before) return sets;
    }
}

// Returns the index of the nearest earlier draw that is not taken, or nothing if none is left in
// the window.
std::optional<std::size_t> closest_occurrence(const DrawHistory& previous, std::size_t n, const UniformSet& current,
                                              const UniformMask& compared) {
    const std::size_t w = previous.uniform_sets.size();
    std::size_t first = 0;
    std::size_t end = w;
    if (w > match_window) {
        // With 100 earlier draws, draw 40 searches 24 to 55 and draw 5 searches 0 to 20. Draw 120
        // gets a start past the end, so its search is empty.
        first = n > match_window / 2 ? n - match_window / 2 : 0;
        end = std::min(n + match_window / 2, w);
    }
    auto taken = [&](std::size_t k) { return k < previous.taken.size() && previous.taken[k] != 0; };
    std::optional<std::size_t> best;
    float best_distance = 0.0f;
    // The draw at the same position is tried first and wins ties, because the loop replaces it
    // only for a strictly smaller distance. An exact match there ends the search at once.
    if (n < w && !taken(n)) {
        best_distance = distance(previous.uniform_sets[n], current, compared);
        if (best_distance == 0.0f) return n;
        best = n;
    }
    for (std::size_t k = first; k < end; ++k) {
        if (k == n || taken(k)) continue;
        float d = distance(previous.uniform_sets[k], current, compared);
        // The first candidate is accepted even at infinite distance, so a NaN alone does not
        // prevent a match.
        if (!best || d < best_distance) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}

// Records the draw and returns its blended uniforms, or null when the draw should use its own.
// Null covers frames that are not in between, geometry shading, no match, no change and a jump.
std::unique_ptr<UniformSet> interpolate_draw_uniforms(FrameInterpolator& interpolator,
                                                      std::span<const std::uint32_t, 768> registers,
                                                      const ShaderUnit& vertex, const ShaderUnit* geometry,
                                                      bool in_between) {
    InterpolationCounters& counters = interpolator.counters;
    counters.draws += 1;
    const std::uint64_t key = draw_key(registers, vertex, geometry);
    DrawHistory& history = interpolator.current[key];
    const UniformSet& now = vertex.float_uniforms;
    // Recorded before any return, so the next frame can match this draw even if this one is not
    // interpolated. The three lists grow together and share the index n.
    history.uniform_sets.push_back(now);
    history.deltas.emplace_back();
    history.cooldowns.push_back(0);
    const std::size_t n = history.uniform_sets.size() - 1;
    if (!in_between) return nullptr;

    auto found = interpolator.previous.find(key);
    if (geometry != nullptr) {
        // Geometry shading makes its own vertices; only the match is counted.
        if (found != interpolator.previous.end() && found->second.uniform_sets.size() > n) counters.matched += 1;
        return nullptr;
    }
    const UniformMasks& masks = cached_masks(interpolator, registers, vertex);
    const UniformMask compared = masks.motion_set | masks.shared_set;
    if (found == interpolator.previous.end()) return nullptr;
    DrawHistory& earlier = found->second;
    std::optional<std::size_t> match = closest_occurrence(earlier, n, now, compared);
    if (!match) return nullptr;

    const std::size_t k = *match;
    if (earlier.taken.size() < earlier.uniform_sets.size()) earlier.taken.resize(earlier.uniform_sets.size(), 0);
    // Taken even if no blend follows, so two draws of this frame cannot both use one earlier draw.
    earlier.taken[k] = 1;
    const UniformSet& before = earlier.uniform_sets[k];
    const UniformSet& before_delta = earlier.deltas[k];
    for (std::size_t i = 0; i < now.size(); ++i) {
        // How far each component moved is kept for the next frame, which compares its own move
        // with it to tell steady motion from a jump.
        for (std::size_t c = 0; c < 4; ++c) history.deltas[n][i][c] = now[i][c] - before[i][c];
    }
    const std::uint8_t cooldown = earlier.cooldowns[k];
    // The count passes from match to match and falls by one each time: a break sets 4, and the
    // following matches carry 3, 2, 1 and 0 unless another break sets it again.
    history.cooldowns[n] = cooldown == 0 ? 0 : static_cast<std::uint8_t>(cooldown - 1);
    counters.matched += 1;

    bool any_change = false;
    for (std::size_t i = 0; i < now.size() && !any_change; ++i) {
        if (!in_set(compared, i)) continue;
        for (std::size_t c = 0; c < 4; ++c) any_change |= component_changes(before[i][c], now[i][c], in_set(masks.shared_set, i));
    }
    // Unchanged draws leave here, before a uniform set is fetched or allocated.
    if (!any_change) return nullptr;

    // The spare set may hold old values; the loop below writes every uniform before the set is
    // returned.
    std::unique_ptr<UniformSet> out = std::move(interpolator.spare);
    if (!out) out = std::make_unique<UniformSet>();
    bool interpolated = false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        (*out)[i] = now[i];
        if (!in_set(compared, i)) continue;
        const bool shared = in_set(masks.shared_set, i);
        std::array<bool, 4> changes{};
        bool jumps = false;
        for (std::size_t c = 0; c < 4; ++c) {
            changes[c] = component_changes(before[i][c], now[i][c], shared);
            jumps |= changes[c] && component_jumps(before[i][c], now[i][c], before_delta[i][c]);
        }
        // A jump in one component of a shared uniform keeps all four at their current values, but
        // the draw's other uniforms may still be blended.
        if (jumps && shared) continue;  // the current value stays
        if (jumps) {
            // The earlier draw's cooldown tells a repeated break from a new one; this affects the
            // counters only.
            if (cooldown != 0) {
                counters.broken_again += 1;
            } else {
                counters.broken += 1;
            }
            history.cooldowns[n] = break_cooldown;
            // Gives the partly filled set back for the next draw, as a draw that breaks uses none
            // of its blended values.
            interpolator.spare = std::move(out);
            return nullptr;
        }
        for (std::size_t c = 0; c < 4; ++c) {
            // Only changed components are blended, to the midpoint: from 2 to 4 gives 3. The rest
            // keep the current value set above.
            if (!changes[c]) continue;
            (*out)[i][c] = before[i][c] + (now[i][c] - before[i][c]) * 0.5f;
            interpolated = true;
        }
    }
    // Happens when each changed uniform was shared and jumped, so the set equals the draw's own.
    if (!interpolated) {
        interpolator.spare = std::move(out);
        return nullptr;
    }
    counters.interpolated += 1;
    return out;
}

InterpolationCounters begin_interpolation_frame(FrameInterpolator& interpolator) {
    InterpolationCounters ended = std::exchange(interpolator.counters, {});
    // After the swap, previous holds the frame just ended and current the one before it, whose
    // storage is used again.
    std::swap(interpolator.previous, interpolator.current);
    // Clears the marks and sizes them to the recorded draws, so every draw of the ended frame can
    // be matched once.
    for (auto& [key, history] : interpolator.previous) history.taken.assign(history.uniform_sets.size(), 0);
    // A key with no draws in that older frame is removed; the others are only emptied and keep
    // their place for the coming frame. This must come before the clearing below, which would make
    // all of them look unused.
    std::erase_if(interpolator.current, [](const auto& entry) { return entry.second.uniform_sets.empty(); });
    for (auto& [key, history] : interpolator.current) {
        history.uniform_sets.clear();
        history.deltas.clear();
        history.cooldowns.clear();
    }
    return ended;
}

}  // namespace orvane_gpu
