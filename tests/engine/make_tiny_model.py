#!/usr/bin/python3
"""Writes a tiny llama model with random weights for engine tests.

Usage: make_tiny_model.py <gguf-py folder> <output.gguf>

A few small layers, a byte-fallback vocabulary and a ChatML-style chat template: enough
for the engine to load it, apply the template, tokenize and stream tokens quickly on one
thread. The weights come from a fixed seed, so the file is the same on every run.
"""
import sys

import numpy as np

sys.path.insert(0, sys.argv[1])
import gguf  # noqa: E402

out_path = sys.argv[2]
rng = np.random.default_rng(7)

n_embd = 64
n_ff = 128
n_head = 4
n_head_kv = 4
n_layer = 2
n_ctx = 4096

CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)

tokens = ["<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>"]
types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL,
         gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
for b in range(256):
    tokens.append(f"<0x{b:02X}>")
    types.append(gguf.TokenType.BYTE)
# A few whole pieces so ordinary text does not fall back to bytes everywhere.
words = ["\u2581", "\u2581the", "\u2581a", "\u2581is", "\u2581hello", "\u2581world", "e", "t",
         "a", "o", "i", "n", "s", "r", "h", "l"]
for w in words:
    tokens.append(w)
    types.append(gguf.TokenType.NORMAL)
scores = [0.0] * len(tokens)
for i, w in enumerate(words):
    scores[len(tokens) - len(words) + i] = -float(i)
n_vocab = len(tokens)

writer = gguf.GGUFWriter(out_path, "llama")
writer.add_name("korvel-tiny")
writer.add_context_length(n_ctx)
writer.add_embedding_length(n_embd)
writer.add_block_count(n_layer)
writer.add_feed_forward_length(n_ff)
writer.add_head_count(n_head)
writer.add_head_count_kv(n_head_kv)
writer.add_rope_dimension_count(n_embd // n_head)
writer.add_layer_norm_rms_eps(1e-5)
writer.add_vocab_size(n_vocab)
writer.add_file_type(gguf.LlamaFileType.ALL_F32)

writer.add_tokenizer_model("llama")
writer.add_token_list(tokens)
writer.add_token_scores(scores)
writer.add_token_types(types)
writer.add_bos_token_id(1)
writer.add_eos_token_id(4)
writer.add_unk_token_id(0)
writer.add_add_bos_token(False)
writer.add_chat_template(CHAT_TEMPLATE)


def weight(*shape):
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


# Dimension 0 of every embedding is large, so it dominates the normalised hidden state;
# the output rows then give whole pieces a high logit along it and every other token a low
# one. The model only ever writes whole pieces: valid UTF-8, no control token, and it stops
# at the caller's token limit.
embeddings = weight(n_vocab, n_embd)
embeddings[:, 0] = 1.0
writer.add_tensor("token_embd.weight", embeddings)
writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
output = weight(n_vocab, n_embd)
output[:, 0] = -4.0
output[n_vocab - len(words):, 0] = 4.0
writer.add_tensor("output.weight", output)
for i in range(n_layer):
    writer.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(n_embd, dtype=np.float32))
    writer.add_tensor(f"blk.{i}.attn_q.weight", weight(n_embd, n_embd))
    writer.add_tensor(f"blk.{i}.attn_k.weight", weight(n_embd, n_embd))
    writer.add_tensor(f"blk.{i}.attn_v.weight", weight(n_embd, n_embd))
    writer.add_tensor(f"blk.{i}.attn_output.weight", weight(n_embd, n_embd))
    writer.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
    writer.add_tensor(f"blk.{i}.ffn_gate.weight", weight(n_ff, n_embd))
    writer.add_tensor(f"blk.{i}.ffn_up.weight", weight(n_ff, n_embd))
    writer.add_tensor(f"blk.{i}.ffn_down.weight", weight(n_embd, n_ff))

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
