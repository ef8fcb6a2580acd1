#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/<target>/seeds/. Run from anywhere; needs python3, zstd,
sox and ffmpeg (all from scripts/setup's packages) and the tiny model writers of a normal build
(tools/make-tiny-draft-model, tools/make-tiny-refined-model) for the seeds of the models' files.

    fuzz/make_seeds.py BUILD_DIR
"""
import io, json, os, shutil, struct, subprocess, sys, tarfile, tempfile

ROOT = os.path.dirname(os.path.abspath(__file__))


def seeds(target):
    d = os.path.join(ROOT, target, "seeds")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def put(d, name, data):
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def frame(body):
    if isinstance(body, str):
        body = body.encode()
    return struct.pack("<I", len(body)) + body


def command(cmd):
    return frame(json.dumps({"version": 1, "type": "command", "command": cmd}, separators=(",", ":")))


def safetensors(entries, metadata=None):
    """entries: (name, dtype, shape, bytes). Data laid out in order."""
    header, data = {}, b""
    if metadata is not None:
        header["__metadata__"] = metadata
    for name, dtype, shape, raw in entries:
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * (-len(h) % 8)
    return struct.pack("<Q", len(h)) + h + data


def tar_bytes(members, fmt=tarfile.USTAR_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
            elif kind == "file":
                info.size, info.mode = len(payload), 0o644
                t.addfile(info, io.BytesIO(payload))
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, payload
                t.addfile(info)
            elif kind == "setuid":
                info.size, info.mode = len(payload), 0o4755
                t.addfile(info, io.BytesIO(payload))
    return buf.getvalue()


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-3"], input=data, stdout=subprocess.PIPE, check=True).stdout


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "..", "build")

    d = seeds("frame_reader")
    append = {"type": "input_audio_buffer.append", "audio": "AAABAAIA"}
    put(d, "append_commit", command(append) + command({"type": "input_audio_buffer.commit"}))
    put(d, "session_update", command({"type": "session.update", "session": {"language": "en"}}))
    put(d, "array_envelope", frame('[1,"command",{"type":"input_audio_buffer.commit"}]'))
    put(d, "wrong_version", frame('{"version":2,"type":"event","command":{}}'))
    put(d, "truncated_body", struct.pack("<I", 40) + b'{"version":1')
    put(d, "too_long", struct.pack("<I", 16 * 1024 * 1024 + 1))
    put(d, "empty_body", frame(""))

    d = seeds("mirror_manifest")
    entry = {"id": "voxtral-mini-4b-realtime-2602", "version": "1", "archive_path": "archives/v-1.tar.zst",
             "archive_sha256": "ab" * 32, "archive_size_bytes": 123456, "archive_root": "voxtral"}
    put(d, "one", json.dumps({"models": [entry]}, indent=2))
    put(d, "two", json.dumps({"models": [entry, dict(entry, id="cohere", archive_root="cohere")], "x": 1}))
    put(d, "empty", '{"models":[]}')
    put(d, "repeated_key", '{"models":[],"models":[]}')

    d = seeds("model_archive")
    plain = tar_bytes([("m", "dir", None), ("m/config.json", "file", b'{"dim":64}'),
                       ("m/sub", "dir", None), ("m/sub/w.bin", "file", bytes(range(256)) * 3)])
    gnu = tar_bytes([("m/" + "n" * 150, "file", b"long name")], tarfile.GNU_FORMAT)
    pax = tar_bytes([("m/" + "p" * 120 + "/x", "file", b"pax path")], tarfile.PAX_FORMAT)
    hostile = tar_bytes([("../escape", "file", b"x"), ("/abs/file", "file", b"y"),
                         ("m/link", "symlink", "/etc/passwd"), ("m/suid", "setuid", b"z")])
    # First byte even: the rest is a tar stream (compressed by the target); odd: a .tar.zst.
    for name, t in (("plain", plain), ("gnu_long_name", gnu), ("pax_path", pax), ("hostile", hostile)):
        put(d, name + ".tar", b"\x00" + t)
    put(d, "plain.tar.zst", b"\x01" + zstd(plain))
    put(d, "truncated.tar.zst", b"\x01" + zstd(plain)[:-9])

    d = seeds("safetensors_catalog")
    put(d, "q4_matrix", safetensors([
        ("m.biases", "BF16", [4, 1], b"\x80\x3f" * 4),
        ("m.scales", "BF16", [4, 1], b"\x80\x3f" * 4),
        ("m.weight", "U32", [4, 8], bytes(128)),
        ("norm", "F32", [3], struct.pack("<3f", 1, 2, 3))], {"format": "mlx"}))
    put(d, "mxfp8_matrix", safetensors([
        ("x.scales", "U8", [2, 1], b"\x7f\x7f"),
        ("x.weight", "U32", [2, 8], bytes(64))]))
    put(d, "dtypes", safetensors([(n, t, [2], bytes(2 * s)) for n, t, s in (
        ("a", "BOOL", 1), ("b", "U16", 2), ("c", "I64", 8), ("d", "F16", 2), ("e", "F64", 8), ("f", "I8", 1))]))
    put(d, "empty", safetensors([]))

    tiny = tempfile.mkdtemp()
    try:
        tool = os.path.join(build, "bin", "make-tiny-draft-model")
        subprocess.run([tool, tiny + "/a"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([tool, tiny + "/m", "--mistral"], check=True, stdout=subprocess.DEVNULL)
        d = seeds("draft_config")
        shutil.copy(tiny + "/a/config.json", d + "/config.json")
        shutil.copy(tiny + "/m/params.json", d + "/params.json")
        d = seeds("tekken")
        shutil.copy(tiny + "/a/tekken.json", d + "/tekken.json")
        # The tiny model's catalog with its data cut off: every name and shape, no tensor bytes.
        with open(tiny + "/a/consolidated.safetensors", "rb") as f:
            n = struct.unpack("<Q", f.read(8))[0]
            f.seek(0)
            put(seeds_dir("safetensors_catalog"), "tiny_draft_header", f.read(8 + n))
        # The loader's inputs: a selector byte, then config.json, tekken.json or the weights'
        # length and header (the target appends the tiny model's own data section).
        d = seeds("draft_model_load")
        for selector, name in ((0, "config.json"), (1, "tekken.json")):
            with open(tiny + "/a/" + name, "rb") as f:
                put(d, name, bytes([selector]) + f.read())
        with open(tiny + "/a/consolidated.safetensors", "rb") as f:
            n = struct.unpack("<Q", f.read(8))[0]
            f.seek(0)
            put(d, "weights_header", bytes([2]) + f.read(8 + n))
    finally:
        shutil.rmtree(tiny)

    refined_seeds(build)
    refined_hostile_seeds(build)
    hostile_folder_seeds(build)

    d = seeds("json")
    put(d, "object", '{"a":[1,2.5,-0,1e-7,"\\u00e9\\ud83d\\ude00"],"b":{"c":null,"d":true}}')
    put(d, "numbers", '[0,-1,18446744073709551615,18446744073709551616,-9223372036854775808,1.5e+16,0.000015]')
    put(d, "escapes", '"\\b\\f\\n\\r\\t\\/\\\\\\"\\u0000\\u001f"')
    put(d, "duplicate", '{"a":1,"a":2}')
    put(d, "deep", "[" * 130 + "]" * 130)

    d = seeds("base64")
    for i, s in enumerate(["", "AA==", "AAA=", "AAAA", "IHRoZQ==", "/+/+", "AB==", "A===", "====", "QQ"]):
        put(d, "s%d" % i, s)

    d = seeds("utf8")
    for i, s in enumerate([b"plain", "h\u00e9llo \u20ac \U0001F600".encode(), b"\xc0\x80", b"\xed\xa0\x80",
                           b"\xf4\x90\x80\x80", b"\xe2\x82", b"a\xffb\xfe", b"\xf0\x9f\x98"]):
        put(d, "s%d" % i, s)

    with tempfile.TemporaryDirectory() as tmp:
        tone = tmp + "/tone.wav"
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", tone, "synth", "0.12", "sine", "440"],
                       check=True)
        d = seeds("calibration_fixture")
        shutil.copy(tone, d + "/tone_16k_mono.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "floating-point",
                        d + "/float.wav", "synth", "0.05", "sine", "440"], check=True)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "2", "-b", "16", d + "/stereo_8k.wav",
                        "synth", "0.05", "sine", "440"], check=True)

        d = seeds("audio_file")
        short = tmp + "/short.wav"
        subprocess.run(["sox", "-n", "-r", "22050", "-c", "2", "-b", "16", short, "synth", "0.1", "sine", "440"],
                       check=True)
        shutil.copy(tone, d + "/pcm16_16k.wav")
        encodes = [("flac", []), ("ogg", ["-c:a", "libvorbis"]), ("opus", ["-c:a", "libopus", "-b:a", "16k"]),
                   ("mp3", ["-b:a", "32k"]), ("m4a", ["-c:a", "aac", "-b:a", "32k"]),
                   ("caf", ["-c:a", "alac"]), ("aiff", []), ("webm", ["-c:a", "libopus", "-b:a", "16k"]),
                   ("aac", ["-b:a", "32k"])]
        for ext, args in encodes:
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", short] + args + [d + "/tone." + ext],
                           check=True)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", short, "-c:a", "adpcm_ima_wav",
                        d + "/adpcm.wav"], check=True)

    d = seeds("vad_archive")
    # The real detector's layout is 1.2 MB; scripts/fuzz adds that file from .deps at run time.
    put(d, "small", safetensors([("a", "F32", [2, 2], struct.pack("<4f", 1, 2, 3, 4)),
                                 ("b", "F32", [3], struct.pack("<3f", 0, 0, 0))]))
    weights = os.path.join(ROOT, "..", ".deps", "silero", "silero_vad_16k.safetensors")
    if os.path.exists(weights):
        with open(weights, "rb") as f:
            n = struct.unpack("<Q", f.read(8))[0]
            f.seek(0)
            put(d, "detector_header_only", f.read(8 + n))


def header_of(path):
    """The 8-byte length and the header text of a safetensors file, no tensor data."""
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        f.seek(0)
        return f.read(8 + n)


def refined_seeds(build):
    """Seeds of the refined model's files, from the tiny refined model and its broken variants."""
    tool = os.path.join(build, "bin", "make-tiny-refined-model")
    tiny = tempfile.mkdtemp()
    try:
        def model(name, *args):
            subprocess.run([tool, os.path.join(tiny, name)] + list(args), check=True, stdout=subprocess.DEVNULL)
            return os.path.join(tiny, name)

        plain, aligned = model("plain"), model("aligned", "--aligned")
        four_bit, no_vi = model("4bit", "--broken", "4bit-config"), model("no-vi", "--broken", "no-vi")
        not_special = model("not-special", "--not-special", "<|pnc|>")
        i32_linear = model("i32", "--broken", "i32-linear")
        # The model fuzz/refined_model_load writes for itself; its seeds are its own files.
        chain = model("chain-aligned", "--chain", "--aligned")

        d = seeds("refined_config")
        shutil.copy(plain + "/config.json", d + "/config.json")
        shutil.copy(four_bit + "/config.json", d + "/config_4bit.json")

        d = seeds("refined_tokenizer_config")
        shutil.copy(plain + "/tokenizer_config.json", d + "/tokenizer_config.json")
        shutil.copy(no_vi + "/tokenizer_config.json", d + "/no_vi.json")
        shutil.copy(not_special + "/tokenizer_config.json", d + "/pnc_not_special.json")

        # The tiny model's catalog with its data cut off (every name and shape), and a file of
        # its small tensors with their data, laid out again so that it reads whole.
        with open(plain + "/model.safetensors", "rb") as f:
            raw = f.read()
        n = struct.unpack("<Q", raw[:8])[0]
        header = json.loads(raw[8:8 + n])
        small = []
        for name, e in header.items():
            if name == "__metadata__":
                continue
            a, b = e["data_offsets"]
            if b - a <= 512 and len(small) < 24:
                small.append((name, e["dtype"], e["shape"], raw[8 + n + a:8 + n + b]))
        d = seeds("refined_catalog")
        put(d, "tiny_header", raw[:8 + n])
        put(d, "tiny_small_tensors", safetensors(small, header.get("__metadata__")))
        put(d, "i32_linear_header", header_of(i32_linear + "/model.safetensors"))
        put(d, "empty", safetensors([]))

        d = seeds("refined_model_load")
        with open(chain + "/config.json", "rb") as f:
            put(d, "config", b"\x00" + f.read())
        with open(chain + "/tokenizer_config.json", "rb") as f:
            put(d, "tokenizer_config", b"\x01" + f.read())
        chain_header = header_of(chain + "/model.safetensors")[8:].rstrip(b" ")
        put(d, "header", b"\x02\x03" + chain_header)
        put(d, "header_short_by_one", b"\x02\x02" + chain_header)
        put(d, "header_unaligned", b"\x02\x0b" + chain_header)

        d = seeds("refined_aligned_header")
        put(d, "tiny_header", raw[:8 + n])
        put(d, "aligned_header", header_of(aligned + "/model.safetensors"))
        put(d, "small_metadata_null", safetensors(small[:3], None).replace(b'{"', b'{"__metadata__":null,"', 1))
        put(d, "metadata_string", safetensors([], "mlx"))
        put(d, "not_object", struct.pack("<Q", 8) + b"[1,2,3] ")
    finally:
        shutil.rmtree(tiny)


def proto_fields(data):
    """(field number, wire type, whole field bytes, payload) of each protobuf field in data; the
    payload of a varint field is its value."""
    def varint(i):
        v, shift = 0, 0
        while True:
            b = data[i]
            i += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return v, i
    i, out = 0, []
    while i < len(data):
        start = i
        tag, i = varint(i)
        wire, payload = tag & 7, b""
        if wire == 0:
            payload, i = varint(i)
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
        elif wire == 2:
            n, i = varint(i)
            payload, i = data[i:i + n], i + n
        else:
            raise ValueError("wire type %d" % wire)
        out.append((tag >> 3, wire, data[start:i], payload))
    return out


def proto_varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def tokenizer_pieces(path, edit=None):
    """The pieces of a tokenizer.model (its field-1 messages) as protobuf bytes; edit(id, text,
    type) -> (text, type) rewrites a piece."""
    with open(path, "rb") as f:
        model = f.read()
    out, pid = b"", 0
    for number, wire, raw, payload in proto_fields(model):
        if number != 1 or wire != 2:
            continue
        if edit is not None:
            text, ptype, kept = b"", 1, b""
            for n, w, r, p in proto_fields(payload):
                if n == 1 and w == 2:
                    text = p
                elif n == 3 and w == 0:
                    ptype = p
                else:
                    kept += r
            text, ptype = edit(pid, text, ptype)
            body = b"\x0a" + proto_varint(len(text)) + text + kept + b"\x18" + proto_varint(ptype)
            raw = b"\x0a" + proto_varint(len(body)) + body
        out += raw
        pid += 1
    return out


def refined_hostile_seeds(build):
    """Seeds of the hostile refined folders the loader must refuse: a piece long enough to overflow
    SentencePiece's trie build or empty (its builder throws), tokenizer files that disagree, a decoder too short for a chunk,
    decoder weights that are not finite or zero, and values quoted in part."""
    tool = os.path.join(build, "bin", "make-tiny-refined-model")
    tiny = tempfile.mkdtemp()
    try:
        def model(name, *args):
            subprocess.run([tool, os.path.join(tiny, name), "--chain", "--aligned"] + list(args), check=True,
                           stdout=subprocess.DEVNULL)
            return os.path.join(tiny, name)

        def read(path):
            with open(path, "rb") as f:
                return f.read()

        chain = model("chain")
        moved = model("moved", "--broken", "end-of-text-moved")
        all_special = model("all-special", "--broken", "pieces-all-special")
        short = model("short", "--broken", "max-sequence-length-10")

        # The broken pieces both corpora that read a tokenizer.model start from.
        broken_pieces = {
            "long_piece": lambda i, t, k: (b"q" * 120000 if i == 40 else t, k),
            "empty_piece": lambda i, t, k: (b"" if i == 40 else t, k),
            "all_control": lambda i, t, k: (t, k if k == 2 else 3),
        }

        d = seeds_dir("refined_model_load")
        put(d, "tokenizer_model", b"\x03" + tokenizer_pieces(chain + "/tokenizer.model"))
        for name, edit in broken_pieces.items():
            put(d, "tokenizer_model_" + name, b"\x03" + tokenizer_pieces(chain + "/tokenizer.model", edit))
        put(d, "tokenizer_config_end_of_text_moved", b"\x01" + read(moved + "/tokenizer_config.json"))
        put(d, "tokenizer_config_all_special", b"\x01" + read(all_special + "/tokenizer_config.json"))
        put(d, "config_max_sequence_length_10", b"\x00" + read(short + "/config.json"))
        # Tensor fills: NaN (0), +infinity (1), zero (3) over the tensors a name starts with.
        for name, fill, prefix in (("final_norm_nan", 0, "transf_decoder.decoder.final_layer_norm.weight"),
                                   ("embedding_scales_inf", 1, "transf_decoder.embedding.token_embedding.scales"),
                                   ("head_zeros", 3, "log_softmax.mlp.layer0"),
                                   ("encoder_norm_nan", 0, "encoder.layers.1.norm_out.weight")):
            put(d, "tensors_" + name, bytes([4, fill]) + prefix.encode())

        # The tokenizer alone: byte 0 even puts the tiny model's other fields before the pieces.
        d = seeds("refined_tokenizer_model")
        put(d, "pieces", b"\x00" + tokenizer_pieces(chain + "/tokenizer.model"))
        for name, edit in broken_pieces.items():
            put(d, name, b"\x00" + tokenizer_pieces(chain + "/tokenizer.model", edit))
        put(d, "byte_and_unused", b"\x00" + tokenizer_pieces(
            chain + "/tokenizer.model", lambda i, t, k: (t, 5 if i == 60 else (6 if i == 61 else k))))

        d = seeds_dir("refined_config")
        shutil.copy(short + "/config.json", d + "/config_max_sequence_length_10.json")
        config = json.loads(read(chain + "/config.json"))
        config["quantization"]["mode"] = "q" * 2000
        put(d, "config_long_mode.json", json.dumps(config, indent=2))

        d = seeds_dir("refined_tokenizer_config")
        shutil.copy(moved + "/tokenizer_config.json", d + "/end_of_text_moved.json")
        shutil.copy(all_special + "/tokenizer_config.json", d + "/all_special.json")
        config = json.loads(read(chain + "/tokenizer_config.json"))
        config["added_tokens_decoder"]["9" * 300 + "a"] = {"content": "x"}
        put(d, "long_bad_key.json", json.dumps(config, indent=2))
    finally:
        shutil.rmtree(tiny)


def hostile_folder_seeds(build):
    """Seeds of broken model folders, added to the corpora written above: headers naming more
    tensors than a model may have, repeated names, invalid values of known configuration keys,
    tokenizer files that disagree with themselves, non-finite weights."""
    bound = 16384  # kelvo::kMaxModelTensors

    def many_tensors(count):
        # The bound is met while the header is parsed, at the member count, whatever the members
        # hold: the smallest members keep the seed (and the fuzzer's input size) small.
        text = ("{" + ",".join('"t%d":0' % i for i in range(count)) + "}").encode()
        return struct.pack("<Q", len(text)) + text

    d = seeds_dir("safetensors_catalog")
    put(d, "many_tensors", many_tensors(bound + 1))
    put(d, "repeated_name", struct.pack("<Q", 105) +
        b'{"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"a":{"dtype":"I8","shape":[1],"data_offsets":[0,1]}}'
        + b"xy")
    put(d, "q4_scales_f32", safetensors([
        ("m.biases", "BF16", [4, 1], b"\x80\x3f" * 4),
        ("m.scales", "F32", [4, 1], struct.pack("<4f", 1, 1, 1, 1)),
        ("m.weight", "U32", [4, 8], bytes(128))]))
    put(seeds_dir("refined_catalog"), "many_tensors", many_tensors(bound + 1))

    tiny = tempfile.mkdtemp()
    try:
        tool = os.path.join(build, "bin", "make-tiny-draft-model")
        subprocess.run([tool, tiny + "/a"], check=True, stdout=subprocess.DEVNULL)
        with open(tiny + "/a/config.json") as f:
            config = json.load(f)
        with open(tiny + "/a/tekken.json") as f:
            tekken = json.load(f)

        def with_value(doc, path, value):
            doc = json.loads(json.dumps(doc))
            node = doc
            for key in path[:-1]:
                node = node[key]
            node[path[-1]] = value
            return json.dumps(doc, indent=1)

        # Known keys holding what the model cannot use; each refused, naming the key.
        encoder = ["multimodal", "whisper_model_args", "encoder_args"]
        d = seeds_dir("draft_config")
        for name, path, value in (
                ("n_layers_null", ["n_layers"], None), ("dim_negative", ["dim"], -1),
                ("vocab_min_i64", ["vocab_size"], -2 ** 63), ("heads_nan_text", ["n_heads"], "nan"),
                ("head_dim_hex_text", ["head_dim"], "0x40"), ("hidden_dim_object", ["hidden_dim"], {}),
                ("bits_array", ["quantization", "bits"], []), ("rope_negative", ["rope_theta"], -5),
                ("decoder_window_zero", ["sliding_window"], 0),
                ("encoder_window_one", encoder + ["sliding_window"], 1),
                ("encoder_window_half", encoder + ["sliding_window"], 0.5),
                ("long_mode", ["quantization", "mode"], "affine" * 2000)):
            put(d, name + ".json", with_value(config, path, value))

        # The end token missing, given twice, or sharing its rank.
        d = seeds_dir("tekken")
        specials = tekken["special_tokens"]
        eos = next(i for i, t in enumerate(specials) if t["token_str"] == "</s>")
        put(d, "no_end_token.json", with_value(tekken, ["special_tokens", eos, "token_str"], "</z>"))
        put(d, "end_token_twice.json", with_value(tekken, ["special_tokens", eos + 1, "token_str"], "</s>"))
        put(d, "end_token_shares_rank.json", with_value(tekken, ["special_tokens", eos, "rank"], specials[1]["rank"]))

        d = seeds_dir("draft_model_load")
        for name, doc in (("config_encoder_window_one", with_value(config, encoder + ["sliding_window"], 1)),
                          ("config_dim_null", with_value(config, ["dim"], None))):
            put(d, name, b"\x00" + doc.encode())
        put(d, "tekken_no_end_token", b"\x01" + with_value(tekken, ["special_tokens", eos, "token_str"], "</z>").encode())
        # The weights' header with more tensors than a model may name (the target appends the
        # tiny model's data section).
        raw = open(tiny + "/a/consolidated.safetensors", "rb").read()
        n = struct.unpack("<Q", raw[:8])[0]
        header = json.loads(raw[8:8 + n])
        for i in range(bound):
            header["e%d" % i] = 0
        text = json.dumps(header, separators=(",", ":")).encode()
        put(d, "weights_many_tensors", b"\x02" + struct.pack("<Q", len(text)) + text)
        # NaN over the encoder's and the decoder's final norms (BF16 0x7FC0): patches of the data
        # section, each a 4-byte offset, a length byte and the bytes.
        patches = b""
        for tensor in ("encoder.transformer_norm.weight", "decoder.norm.weight"):
            start, end = header[tensor]["data_offsets"]
            for at in range(start, end, 128):
                chunk = b"\xc0\x7f" * (min(128, end - at) // 2)
                patches += struct.pack("<IB", at, len(chunk)) + chunk
        put(d, "weights_nan_norms", b"\x03" + patches)
    finally:
        shutil.rmtree(tiny)


def seeds_dir(target):
    return os.path.join(ROOT, target, "seeds")


if __name__ == "__main__":
    main()
