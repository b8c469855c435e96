/*
 * Lowers already-converted Python field arguments into the database layer's Text and Vector specs,
 * and copies schemas. build_vector applies dim or space, then metric, codec and calibration in
 * that order, handing the codec to build_codec and the calibration to build_calibrate. It returns
 * the first parse or Format error it meets. Only after a successful build does warn_ignored log
 * the QAM or UPQ options that were given without their codec family.
 */
#include "field_builders.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "base/log.h"
#include "options.h"

namespace zorbet::py {

namespace {

// Logged through Python's logger "zorbet.schema".
const log::Target kSchemaTarget{"zorbet::schema"};

// A family's options given without that family chosen are ignored (the
// codec stays the default or the chosen family's): said, not raised, so
// that a declaration that worked before still does.
void warn_ignored(const VectorArgs& args, std::optional<CodecFamily> family) {
  // Logs once for each family whose options were given while another family, or none, was chosen.
  // For example, codec_family "upq" with both QAM bit counts logs options "qam_amp_bits
  // qam_phase_bits" under codec_family "qam".
  auto warn = [&](CodecFamily owner, std::string_view family_name,
                  std::initializer_list<std::pair<bool, const char*>> given) {
    if (family == owner) return;
    std::string options;
    for (const auto& [is_given, option] : given) {
      if (!is_given) continue;
      if (!options.empty()) options += ' ';
      options += option;
    }
    if (options.empty()) return;
    log::warn(kSchemaTarget, "vector: codec options ignored without their codec_family",
              {{"name", std::string(args.name)}, {"options", options}, {"codec_family", std::string(family_name)}});
  };
  warn(CodecFamily::Qam, "qam",
       {{args.qam_amp_bits.has_value(), "qam_amp_bits"}, {args.qam_phase_bits.has_value(), "qam_phase_bits"}});
  warn(CodecFamily::Upq, "upq",
       {{args.upq_cells.has_value(), "upq_cells"}, {args.upq_design.has_value(), "upq_design"}});
}

}  // namespace

Result<db::Text> build_text(std::optional<std::string_view> lang, const db::Space* space) {
  // Giving both is refused; with neither, the English default is used.
  if (lang && space != nullptr) return Error::format("Text: lang and space are mutually exclusive");
  if (space != nullptr) return db::Text::bound(*space);
  if (!lang) return db::Text::english();
  ZORBET_ASSIGN_OR_RETURN(db::Lang parsed, parse_lang(*lang));
  return db::Text::with_lang(parsed);
}

namespace {

Result<db::Codec> build_codec(const VectorArgs& args, CodecFamily family) {
  if (family == CodecFamily::Qam) {
    // Amp and phase bits must come together; with both absent the codec's defaults apply.
    if (args.qam_amp_bits.has_value() != args.qam_phase_bits.has_value()) {
      return Error::format("Qam: specify both amp_bits and phase_bits, or neither");
    }
    if (!args.qam_amp_bits) return db::Codec::qam();
    return db::Codec::qam(*args.qam_amp_bits, *args.qam_phase_bits);
  }
  // Any family other than Qam takes the UPQ path from here.
  if (!args.upq_cells) {
    // The design is not even parsed: it means nothing without a budget.
    if (args.upq_design) {
      return Error::format("Upq: a design requires an explicit cells budget (mirror of Codec::upq_with)");
    }
    return db::Codec::upq();
  }
  // Empirical is the design used when a cells budget comes without a design.
  db::UpqDesignSource design = db::UpqDesignSource::Empirical;
  if (args.upq_design) {
    ZORBET_ASSIGN_OR_RETURN(design, parse_upq_design(*args.upq_design));
  }
  return db::Codec::upq_with(*args.upq_cells, design);
}

Result<db::Calibrate> build_calibrate(const VectorArgs& args, CalMode mode) {
  // Auto passes cal_sample, or 50000 when it is absent, to Calibrate::automatic; cal_vectors is
  // not read in this mode.
  if (mode == CalMode::Auto) return db::Calibrate::automatic(args.cal_sample.value_or(50000));
  if (args.cal_vectors == nullptr) return Error::format("Now: a 2-D float32 sample array is required");
  const F32Layout& sample = *args.cal_vectors;
  ZORBET_TRY(check_f32_layout(sample, "Now: sample must be a C-contiguous float32 2-D array"));
  // Rows are copied into owned vectors, so the spec keeps nothing from the borrowed array after
  // the build; with zero columns each row stays empty and nothing is copied.
  std::vector<std::vector<float>> rows(sample.rows());
  for (size_t r = 0; r < rows.size(); ++r) {
    rows[r].resize(sample.columns());
    if (sample.columns() > 0) copy_f32_row(sample, r, rows[r].data());
  }
  return db::Calibrate::now(std::move(rows));
}

}  // namespace

Result<db::Vector> build_vector(const VectorArgs& args) {
  // Exactly one of dim and space must be given; both checks run before anything else is parsed.
  if (args.dim && args.space != nullptr) return Error::format("Vector: dim and space are mutually exclusive");
  if (!args.dim && args.space == nullptr) return Error::format("Vector: one of dim or space is required");
  db::Vector spec = args.dim ? db::Vector::with_dim(*args.dim) : db::Vector::bound(*args.space);
  if (args.metric) {
    ZORBET_ASSIGN_OR_RETURN(Metric metric, parse_metric(*args.metric));
    spec.metric(metric);
  }
  std::optional<CodecFamily> family;
  if (args.codec_family) {
    ZORBET_ASSIGN_OR_RETURN(family, parse_codec_family(*args.codec_family));
    ZORBET_ASSIGN_OR_RETURN(db::Codec codec, build_codec(args, *family));
    spec.codec(std::move(codec));
  }
  if (args.cal_mode) {
    ZORBET_ASSIGN_OR_RETURN(CalMode mode, parse_cal_mode(*args.cal_mode));
    ZORBET_ASSIGN_OR_RETURN(db::Calibrate calibrate, build_calibrate(args, mode));
    spec.calibrate(std::move(calibrate));
  }
  // Once the build holds: a refused declaration says why it was refused.
  warn_ignored(args, family);
  return spec;
}

db::Schema schema_to_engine(const db::Schema& schema) {
  // Every part of a field is a value: the copy shares nothing with the source.
  return schema;
}

}  // namespace zorbet::py
