#include "tiny_model.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include <ggml.h>

namespace tovel::voice::testing {

namespace {

constexpr std::int32_t kVocab = 51'865;        // multilingual: 99 language tokens
constexpr std::int32_t kTextTokens = 50'257;   // ordinary tokens, written in the file
constexpr std::int32_t kEot = 50'257;
constexpr std::int32_t kTranscribe = 50'359;
constexpr std::int32_t kTimestampBegin = 50'364;
constexpr std::int32_t kAudioCtx = 1'500;
constexpr std::int32_t kState = 16;
constexpr std::int32_t kHeads = 2;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kMels = 80;

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot write the model");
  }
  void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void f32s(const std::vector<float>& v) {
    out_.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  // One tensor: dimensions in ggml order (ne0 first); matrices and convolution kernels in f16, as
  // an f16 model holds them, everything else in f32.
  void tensor(const std::string& name, std::vector<std::int32_t> ne, const std::vector<float>& data) {
    tensor(name, ne, data,
           ne.size() >= 2 && name.find("positional_embedding") == std::string::npos &&
               name.find(".bias") == std::string::npos);
  }
  void tensor(const std::string& name, std::vector<std::int32_t> ne, const std::vector<float>& data, bool half) {
    std::size_t count = 1;
    for (auto n : ne) count *= static_cast<std::size_t>(n);
    if (count != data.size()) throw std::logic_error("tensor size: " + name);
    i32(static_cast<std::int32_t>(ne.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? 1 : 0);
    for (auto n : ne) i32(n);
    bytes(name);
    if (half) {
      std::vector<ggml_fp16_t> h(data.size());
      for (std::size_t i = 0; i < data.size(); ++i) h[i] = ggml_fp32_to_fp16(data[i]);
      out_.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size() * sizeof(ggml_fp16_t)));
    } else {
      f32s(data);
    }
  }

 private:
  std::ofstream out_;
};

std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0f); }
std::vector<float> ones(std::size_t n) { return std::vector<float>(n, 1.0f); }

// 5 × (e_k − e_{k+8}): zero mean, so layer norm keeps its direction.
void put_direction(std::vector<float>& embedding, std::int32_t token, int k) {
  embedding[static_cast<std::size_t>(token) * kState + k] = 5.0f;
  embedding[static_cast<std::size_t>(token) * kState + k + 8] = -5.0f;
}

void write_attention(Writer& w, const std::string& prefix) {
  const std::size_t nn = static_cast<std::size_t>(kState) * kState;
  w.tensor(prefix + ".query.weight", {kState, kState}, zeros(nn));
  w.tensor(prefix + ".query.bias", {kState}, zeros(kState));
  w.tensor(prefix + ".key.weight", {kState, kState}, zeros(nn));
  w.tensor(prefix + ".value.weight", {kState, kState}, zeros(nn));
  w.tensor(prefix + ".value.bias", {kState}, zeros(kState));
  w.tensor(prefix + ".out.weight", {kState, kState}, zeros(nn));  // the block adds nothing
  w.tensor(prefix + ".out.bias", {kState}, zeros(kState));
}

// The decoder's MLP moves direction k to direction k + 1, strongly, so that after token k the model
// predicts token k + 1 of the chain transcribe → timestamp 0.00 → word → end of text.
void write_mlp(Writer& w, const std::string& prefix, bool chain) {
  const std::int32_t hidden = 4 * kState;
  std::vector<float> up = zeros(static_cast<std::size_t>(kState) * hidden);
  std::vector<float> down = zeros(static_cast<std::size_t>(hidden) * kState);
  if (chain) {
    for (int j = 0; j < kState; ++j) up[static_cast<std::size_t>(j) * kState + j] = 1.0f;
    for (int k = 0; k < 7; ++k) {
      down[static_cast<std::size_t>(k + 1) * hidden + k] = 50.0f;
      down[static_cast<std::size_t>(k + 9) * hidden + k] = -50.0f;
    }
  }
  w.tensor(prefix + "_ln.weight", {kState}, ones(kState));
  w.tensor(prefix + "_ln.bias", {kState}, zeros(kState));
  w.tensor(prefix + ".0.weight", {kState, hidden}, up);
  w.tensor(prefix + ".0.bias", {hidden}, zeros(hidden));
  w.tensor(prefix + ".2.weight", {hidden, kState}, down);
  w.tensor(prefix + ".2.bias", {kState}, zeros(kState));
}

}  // namespace

std::vector<std::string> tiny_model_words() {
  return {" hello", " world", " Ada", " Grace", " Hopper", " Lovelace", " Turing", " test", " this", " is"};
}

void write_tiny_whisper_model(const std::filesystem::path& path) {
  Writer w(path);
  w.i32(0x67676d6c);  // "ggml"
  for (std::int32_t v : {kVocab, kAudioCtx, kState, kHeads, 1, kTextCtx, kState, kHeads, 1, kMels, 1}) w.i32(v);
  // Mel filters.
  w.i32(kMels);
  w.i32(201);
  w.f32s(std::vector<float>(static_cast<std::size_t>(kMels) * 201, 0.01f));
  // Vocabulary: the bytes, the words, then fillers no text can form.
  const auto words = tiny_model_words();
  w.i32(kTextTokens);
  std::int32_t word_token = -1;
  for (std::int32_t i = 0; i < kTextTokens; ++i) {
    std::string token;
    if (i < 256) {
      token = std::string(1, static_cast<char>(i));
    } else if (static_cast<std::size_t>(i - 256) < words.size()) {
      token = words[static_cast<std::size_t>(i - 256)];
      if (token == kTinyModelWord) word_token = i;
    } else {
      token = "\x01\x02" + std::to_string(i);
    }
    w.i32(static_cast<std::int32_t>(token.size()));
    w.bytes(token);
  }

  const std::size_t ss = static_cast<std::size_t>(kState);
  w.tensor("encoder.positional_embedding", {kState, kAudioCtx}, zeros(ss * kAudioCtx));
  w.tensor("encoder.conv1.weight", {3, kMels, kState}, zeros(3 * kMels * ss));
  w.tensor("encoder.conv1.bias", {1, kState}, zeros(ss));
  w.tensor("encoder.conv2.weight", {3, kState, kState}, zeros(3 * ss * ss));
  w.tensor("encoder.conv2.bias", {1, kState}, zeros(ss));
  w.tensor("encoder.ln_post.weight", {kState}, ones(ss));
  w.tensor("encoder.ln_post.bias", {kState}, zeros(ss));
  write_mlp(w, "encoder.blocks.0.mlp", false);
  w.tensor("encoder.blocks.0.attn_ln.weight", {kState}, ones(ss));
  w.tensor("encoder.blocks.0.attn_ln.bias", {kState}, zeros(ss));
  write_attention(w, "encoder.blocks.0.attn");

  std::vector<float> embedding = zeros(ss * kVocab);
  put_direction(embedding, kTranscribe, 0);
  put_direction(embedding, kTimestampBegin, 1);
  put_direction(embedding, word_token, 2);
  put_direction(embedding, kEot, 3);
  w.tensor("decoder.positional_embedding", {kState, kTextCtx}, zeros(ss * kTextCtx));
  w.tensor("decoder.token_embedding.weight", {kState, kVocab}, embedding);
  w.tensor("decoder.ln.weight", {kState}, ones(ss));
  w.tensor("decoder.ln.bias", {kState}, zeros(ss));
  write_mlp(w, "decoder.blocks.0.mlp", true);
  w.tensor("decoder.blocks.0.attn_ln.weight", {kState}, ones(ss));
  w.tensor("decoder.blocks.0.attn_ln.bias", {kState}, zeros(ss));
  write_attention(w, "decoder.blocks.0.attn");
  w.tensor("decoder.blocks.0.cross_attn_ln.weight", {kState}, ones(ss));
  w.tensor("decoder.blocks.0.cross_attn_ln.bias", {kState}, zeros(ss));
  write_attention(w, "decoder.blocks.0.cross_attn");
}

void write_tiny_speech_detector(const std::filesystem::path& path) {
  Writer w(path);
  w.i32(0x67676d6c);
  const std::string type = "silero-16k";
  w.i32(static_cast<std::int32_t>(type.size()));
  w.bytes(type);
  for (std::int32_t v : {5, 1, 2}) w.i32(v);  // version
  w.i32(512);                                  // window
  w.i32(64);                                   // context
  constexpr std::int32_t kLayers = 4;
  const std::int32_t in[kLayers] = {129, 128, 64, 64};
  const std::int32_t out[kLayers] = {128, 64, 64, 128};
  w.i32(kLayers);
  for (int i = 0; i < kLayers; ++i) {
    w.i32(in[i]);
    w.i32(out[i]);
    w.i32(3);
  }
  constexpr std::int32_t kHidden = 128;
  w.i32(128);      // LSTM input
  w.i32(kHidden);  // LSTM hidden
  w.i32(128);      // final convolution in
  w.i32(1);        // and out

  // Each encoder layer averages its inputs at the kernel's centre, so every channel carries the
  // window's mean magnitude.
  for (int i = 0; i < kLayers; ++i) {
    std::vector<float> kernel(static_cast<std::size_t>(3 * in[i] * out[i]), 0.0f);
    for (std::int32_t o = 0; o < out[i]; ++o) {
      for (std::int32_t c = 0; c < in[i]; ++c) kernel[static_cast<std::size_t>(1 + 3 * (c + in[i] * o))] = 1.0f / in[i];
    }
    const std::string name = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    w.tensor(name + "weight", {3, in[i], out[i]}, kernel, true);
    w.tensor(name + "bias", {out[i]}, zeros(static_cast<std::size_t>(out[i])), false);
  }
  // The LSTM's input gate opens above a mean magnitude of 0.01 of full scale; the forget gate stays
  // shut, so each window is judged on its own; the cell and output gates are wide open.
  constexpr float kGain = 2'000.0f;
  constexpr float kThreshold = 0.01f;
  std::vector<float> ih(static_cast<std::size_t>(kHidden * 4 * kHidden), 0.0f);
  std::vector<float> ih_bias(static_cast<std::size_t>(4 * kHidden), 0.0f);
  for (std::int32_t h = 0; h < kHidden; ++h) {
    for (std::int32_t x = 0; x < kHidden; ++x) ih[static_cast<std::size_t>(x + kHidden * h)] = kGain / kHidden;
    ih_bias[static_cast<std::size_t>(h)] = -kGain * kThreshold;
    ih_bias[static_cast<std::size_t>(kHidden + h)] = -20.0f;
    ih_bias[static_cast<std::size_t>(2 * kHidden + h)] = 10.0f;
    ih_bias[static_cast<std::size_t>(3 * kHidden + h)] = 10.0f;
  }
  w.tensor("_model.decoder.rnn.weight_ih", {kHidden, 4 * kHidden}, ih, false);
  w.tensor("_model.decoder.rnn.weight_hh", {kHidden, 4 * kHidden}, zeros(ih.size()), false);
  w.tensor("_model.decoder.rnn.bias_ih", {4 * kHidden}, ih_bias, false);
  w.tensor("_model.decoder.rnn.bias_hh", {4 * kHidden}, zeros(ih_bias.size()), false);
  // An open cell gives tanh(1) ≈ 0.76 per unit: the probability is high then, low for a shut one.
  w.tensor("_model.decoder.decoder.2.weight", {kHidden, 1}, std::vector<float>(kHidden, 10.0f / kHidden), true);
  w.tensor("_model.decoder.decoder.2.bias", {1}, {-3.8f}, false);
  // The transform's basis picks single samples instead of frequencies: its "real" channel c reads
  // sample c, its "imaginary" one sample 127 + c, so the magnitudes follow the loudness.
  constexpr std::int32_t kTaps = 256;
  constexpr std::int32_t kChannels = 258;
  std::vector<float> basis(static_cast<std::size_t>(kTaps * kChannels), 0.0f);
  for (std::int32_t c = 0; c < kChannels / 2; ++c) {
    basis[static_cast<std::size_t>(c + kTaps * c)] = 1.0f;
    basis[static_cast<std::size_t>(127 + c + kTaps * (kChannels / 2 + c))] = 1.0f;
  }
  w.tensor("_model.stft.forward_basis_buffer", {kTaps, 1, kChannels}, basis, true);
}

}  // namespace tovel::voice::testing
