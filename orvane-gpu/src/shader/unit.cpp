// Register writes into a shader unit, float-uniform uploads, the program hash
// and the incremental preparation of the current program.
#include "orvane_gpu/shader/unit.h"

#include <bit>
#include <cstring>

#include "orvane_gpu/shader/arith.h"
#include "platform/log.h"

namespace orvane_gpu::shader {

namespace {

// The multiplier is odd, so multiplying modulo 2^64 loses no information: two different inputs to
// the multiplication give two different products.
constexpr std::uint64_t hash_multiplier = 0x517CC1B727220A95ull;

// The rotation makes the result depend on the order of the values, and brings high bits back down
// where the next multiplication can spread them. A zero value on a zero state stays zero.
constexpr std::uint64_t hash_step(std::uint64_t h, std::uint64_t v) {
    return (std::rotl(h, 5) ^ v) * hash_multiplier;
}

// Numbers both memories as one run of blocks: 0 to 63 are program code and 64 onwards are
// descriptors, so block 65 is the second descriptor block. `program_hash` walks them in this same
// order, which must hold for the two hashes to agree.
std::span<const std::uint32_t, block_words> memory_block(const ShaderUnit& unit, std::size_t block) {
    if (block < 64) return std::span<const std::uint32_t, block_words>(unit.program.data() + block * block_words, block_words);
    return std::span<const std::uint32_t, block_words>(unit.descriptors.data() + (block - 64) * block_words, block_words);
}

void log_nan_upload(const ShaderUnit& unit, const Vec4& vector) {
    // Tested first so that the texts are not built when nobody reads them. The message takes the
    // raw words from `float_words` and the number from `float_index`, so both must still describe
    // this upload when the function is called.
    if (!platform::log::enabled(platform::log::Level::Trace, nan_target)) return;
    platform::log::trace(nan_target, "uniform c{} set to NaN {} from {} ({} bit)", unit.float_index, vector_text(vector),
                         word_list_text(unit.float_words), unit.float32_mode ? 32 : 24);
}

// Steps 2 to 6 of an upload once its words are in `float_words`.
void complete_upload(ShaderUnit& unit) {
    // Clearing the count makes the next data word start a new vector.
    unit.float_word_count = 0;
    Vec4 vector = float_upload_vector(unit.float_words, unit.float32_mode);
    if (std::isnan(vector[0]) || std::isnan(vector[1]) || std::isnan(vector[2]) || std::isnan(vector[3]))
        log_nan_upload(unit, vector);
    // A vector for an index past the last uniform is discarded, but the index still moves on, just
    // as for a stored one.
    if (unit.float_index < float_uniform_count) unit.float_uniforms[unit.float_index] = vector;
    ++unit.float_index;
}

}  // namespace

ShaderUnit create_shader_unit() { return ShaderUnit{}; }

// The cursor advances for an equal word too, so uploading the same code again ends at the same
// place but keeps the prepared program. Words past the end of program memory are ignored and leave
// the cursor where it is.
void write_program_word(ShaderUnit& unit, std::uint32_t word) {
    if (unit.program_cursor >= program_words) return;
    std::uint32_t& slot = unit.program[unit.program_cursor++];
    if (slot != word) {
        slot = word;
        // This is how a change becomes visible: `prepare_program` returns at once while `prepared`
        // is set, so a changed word without this reset would leave the old program in use.
        unit.prepared.reset();
    }
}

// Descriptors are hashed and decoded together with the code, so a changed one drops the prepared
// program in the same way.
void write_descriptor_word(ShaderUnit& unit, std::uint32_t word) {
    if (unit.descriptor_cursor >= descriptor_words) return;
    std::uint32_t& slot = unit.descriptors[unit.descriptor_cursor++];
    if (slot != word) {
        slot = word;
        unit.prepared.reset();
    }
}

// Decodes one register write; an offset that matches no branch has no effect. Each data port spans
// eight offsets that behave alike, because the destination comes from the cursor or index and not
// from the offset.
void write_shader_register(ShaderUnit& unit, std::uint32_t offset, std::uint32_t value) {
    if (offset == reg::bool_uniforms) {
        unit.bool_uniforms = static_cast<std::uint16_t>(value);
    } else if (offset >= reg::int_uniform0 && offset < reg::int_uniform0 + 4) {
        unit.int_uniforms[offset - reg::int_uniform0] = value;
    } else if (offset == reg::entry_point) {
        unit.entry_point = value & 0xFFF;
    } else if (offset == reg::float_index) {
        // Selecting an index abandons a half-collected upload, so its words cannot mix with the
        // new ones. Bit 31 chooses the word format: 0x80000005 selects uniform 5 with four 32-bit
        // words per vector, 0x00000005 the same uniform with three packed words.
        unit.float_index = value & 0x7F;
        unit.float_word_count = 0;
        unit.float32_mode = (value >> 31) != 0;
    } else if (offset >= reg::float_data0 && offset < reg::float_data0 + 8) {
        write_float_uniform(unit, value);
    } else if (offset == reg::program_cursor) {
        unit.program_cursor = value & 0xFFF;
    } else if (offset >= reg::program_data0 && offset < reg::program_data0 + 8) {
        write_program_word(unit, value);
    } else if (offset == reg::descriptor_cursor) {
        unit.descriptor_cursor = value & 0x7F;
    } else if (offset >= reg::descriptor_data0 && offset < reg::descriptor_data0 + 8) {
        write_descriptor_word(unit, value);
    }
}

// Widens 1 sign, 7 exponent and 16 mantissa bits to a 32-bit float. The exponent bias grows from
// 63 to 127, hence the 64 added, and the mantissa moves up by 7 to fill 23 bits. For 0x3F0000 the
// exponent is 63, which becomes 127, and the result is 1.0.
float float24_to_f32(std::uint32_t value) {
    value &= 0xFFFFFF;
    std::uint32_t sign = (value >> 23) & 1;
    std::uint32_t exponent = (value >> 16) & 0x7F;
    std::uint32_t mantissa = value & 0xFFFF;
    std::uint32_t bits;
    // A zero exponent gives a signed zero whatever the mantissa holds, so there are no denormals.
    if (exponent == 0) bits = sign << 31;
    else if (exponent == 127) bits = sign << 31 | 0x7F800000u;
    else bits = sign << 31 | (exponent + 64) << 23 | mantissa << 7;
    return std::bit_cast<float>(bits);
}

// The words arrive with the last component first, and the result is in x, y, z, w order. In 24-bit
// mode three words hold the four components and `w[3]` is not read.
Vec4 float_upload_vector(std::span<const std::uint32_t, 4> w, bool float32_mode) {
    if (float32_mode)
        return {std::bit_cast<float>(w[3]), std::bit_cast<float>(w[2]), std::bit_cast<float>(w[1]), std::bit_cast<float>(w[0])};
    std::uint32_t vw = w[0] >> 8;
    // Components z and y straddle two words. The words 3F000040, 00000000, 003F0000 give w 3F0000,
    // z 400000, y 000000 and x 3F0000, that is the vector (1, 0, 2, 1).
    std::uint32_t vz = (w[0] & 0xFF) << 16 | (w[1] >> 16);
    std::uint32_t vy = (w[1] & 0xFFFF) << 8 | (w[2] >> 24);
    std::uint32_t vx = w[2] & 0xFFFFFF;
    return {float24_to_f32(vx), float24_to_f32(vy), float24_to_f32(vz), float24_to_f32(vw)};
}

void write_float_uniform(ShaderUnit& unit, std::uint32_t word) {
    // A restored unit may hold a count of 4 or more: no word is stored and the
    // collected words complete the upload.
    if (unit.float_word_count < 4) {
        unit.float_words[unit.float_word_count] = word;
        ++unit.float_word_count;
        // Waits for the fourth word in 32-bit mode and the third in 24-bit mode.
        if (unit.float_word_count < (unit.float32_mode ? 4u : 3u)) return;
    }
    complete_upload(unit);
}

// Leaves the unit as calling `write_float_uniform` for each word would. With one word already
// collected in 24-bit mode, nine more words split into two that finish that upload, two whole
// groups of three, and one left waiting in the buffer.
void write_float_uniforms(ShaderUnit& unit, std::span<const std::uint32_t> words) {
    std::size_t group = unit.float32_mode ? 4 : 3;
    std::size_t i = 0;
    // Finish an upload in progress word by word, then whole groups straight
    // from the command's words, then the tail into the word buffer.
    while (i < words.size() && unit.float_word_count != 0) write_float_uniform(unit, words[i++]);
    // The guard also protects the copy after the loop, which steps back by one group and so needs
    // at least one to have been consumed.
    if (words.size() - i >= group) {
        for (; words.size() - i >= group; i += group) {
            // Zeroed because a 24-bit group fills just three of the four words.
            std::array<std::uint32_t, 4> w{};
            std::memcpy(w.data(), words.data() + i, group * sizeof(std::uint32_t));
            Vec4 vector = float_upload_vector(w, unit.float32_mode);
            if (std::isnan(vector[0]) || std::isnan(vector[1]) || std::isnan(vector[2]) || std::isnan(vector[3])) {
                // The log message prints `float_words`, which this direct path otherwise does not
                // fill until the loop ends.
                std::memcpy(unit.float_words.data(), w.data(), group * sizeof(std::uint32_t));
                log_nan_upload(unit, vector);
            }
            if (unit.float_index < float_uniform_count) unit.float_uniforms[unit.float_index] = vector;
            ++unit.float_index;
        }
        // Leaves the last whole group in the buffer, as the word-by-word path does. It must come
        // before the tail loop, which overwrites the first words with the start of the next
        // upload.
        std::memcpy(unit.float_words.data(), words.data() + i - group, group * sizeof(std::uint32_t));
    }
    for (; i < words.size(); ++i) write_float_uniform(unit, words[i]);
}

// Spreads the words over four independent lanes, word i going to lane i modulo 4, and then folds
// the lanes together in a fixed order. `block_words` must be a multiple of 4, or the last round
// would read past the block. A block of zeros hashes to 0.
std::uint64_t block_hash(std::span<const std::uint32_t, block_words> block) {
    std::uint64_t lanes[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < block_words; i += 4) {
        lanes[0] = hash_step(lanes[0], block[i]);
        lanes[1] = hash_step(lanes[1], block[i + 1]);
        lanes[2] = hash_step(lanes[2], block[i + 2]);
        lanes[3] = hash_step(lanes[3], block[i + 3]);
    }
    return hash_step(hash_step(hash_step(hash_step(0, lanes[0]), lanes[1]), lanes[2]), lanes[3]);
}

// Hashes both memories from scratch. With seed 0 it gives the value that `prepare_program` reaches
// through its cached block hashes, so any change to the block order or the chaining has to be made
// in both.
std::uint64_t program_hash(std::span<const std::uint32_t, program_words> program,
                           std::span<const std::uint32_t, descriptor_words> descriptors, std::uint64_t seed) {
    std::uint64_t h = seed;
    for (std::size_t b = 0; b < 64; ++b)
        h = hash_step(h, block_hash(std::span<const std::uint32_t, block_words>(program.data() + b * block_words, block_words)));
    for (std::size_t b = 0; b < 2; ++b)
        h = hash_step(h, block_hash(std::span<const std::uint32_t, block_words>(descriptors.data() + b * block_words, block_words)));
    return h;
}

// Finds or builds the program for the current memory contents. It rehashes just the blocks that
// differ from their cached copies, chains all block hashes into one, and decodes only if no cached
// program has that hash. Switching back to an earlier program therefore usually costs a comparison
// and a lookup.
void prepare_program(ShaderUnit& unit, PrepareCounters* counters) {
    if (unit.prepared) return;
    if (!unit.hash_cache) unit.hash_cache.emplace();
    HashCache& cache = *unit.hash_cache;
    std::uint64_t h = 0;
    for (std::size_t b = 0; b < hashed_blocks; ++b) {
        auto block = memory_block(unit, b);
        std::uint32_t* copy = cache.blocks.data() + b * block_words;
        // The copy and its hash must change together: a block that matches its copy is trusted to
        // have the stored hash. This has to hold for a new cache too, and zero copies with zero
        // hashes satisfy it.
        if (std::memcmp(copy, block.data(), block_words * sizeof(std::uint32_t)) != 0) {
            std::memcpy(copy, block.data(), block_words * sizeof(std::uint32_t));
            cache.hashes[b] = block_hash(block);
            if (counters) ++counters->blocks_hashed;
        }
        // Runs for unchanged blocks as well, since the chain covers all of them in order.
        h = hash_step(h, cache.hashes[b]);
    }
    if (auto found = unit.program_cache.find(h); found != unit.program_cache.end()) {
        unit.prepared = found->second;
        return;
    }
    auto program = std::make_shared<const PreparedProgram>(build_prepared_program(unit.program, unit.descriptors, h));
    if (counters) ++counters->programs_decoded;
    // A full cache is emptied as a whole, with no choice of a victim. Programs that others still
    // hold through a shared pointer stay alive.
    if (unit.program_cache.size() >= program_cache_limit) unit.program_cache.clear();
    unit.program_cache.emplace(h, program);
    unit.prepared = std::move(program);
}

// The stored hash can stand in for a new one because a changed program or descriptor word resets
// `prepared`.
std::uint64_t unit_program_hash(const ShaderUnit& unit) {
    if (unit.prepared) return unit.prepared->hash;
    return program_hash(unit.program, unit.descriptors, 0);
}

}  // namespace orvane_gpu::shader
