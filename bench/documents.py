# SPDX-License-Identifier: MIT
"""The two documents the bench serves: an OSCQuery tree of about 42 KB with 300
parameters, and a HOST_INFO of about 191 bytes. Both are UTF-8 JSON with names
outside ASCII, as VRChat's are."""

import json

NAMES = ["Größe", "こんにちは", "Angle", "Stretch", "IsGrabbed", "Squish", "Velocity", "Tail"]


def _parameter(index: int) -> tuple[str, dict]:
    name = f"{NAMES[index % len(NAMES)]}_{index:03d}"
    full_path = f"/avatar/parameters/{name}"
    kind = ["f", "i", "T"][index % 3]
    value = [0.5] if kind == "f" else ([index] if kind == "i" else [True])
    return name, {
        "FULL_PATH": full_path,
        "ACCESS": 3,
        "TYPE": kind,
        "VALUE": value,
        "DESCRIPTION": f"Parameter {name} ",
    }


def oscquery_tree(parameters: int = 300) -> bytes:
    contents = dict(_parameter(i) for i in range(parameters))
    tree = {
        "DESCRIPTION": "root node",
        "FULL_PATH": "/",
        "ACCESS": 0,
        "CONTENTS": {
            "avatar": {
                "FULL_PATH": "/avatar",
                "ACCESS": 0,
                "CONTENTS": {
                    "change": {"FULL_PATH": "/avatar/change", "ACCESS": 3, "TYPE": "s",
                               "VALUE": ["avtr_0a1b2c3d-größe-こんにちは"]},
                    "parameters": {"FULL_PATH": "/avatar/parameters", "ACCESS": 0,
                                   "CONTENTS": contents},
                },
            }
        },
    }
    return json.dumps(tree, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def host_info() -> bytes:
    info = {
        "NAME": "VRChat-Client-Größe",
        "OSC_IP": "127.0.0.1",
        "OSC_PORT": 9000,
        "OSC_TRANSPORT": "UDP",
        "EXTENSIONS": {"ACCESS": True, "CLIPMODE": False, "RANGE": True, "TYPE": True,
                       "VALUE": True, "LISTEN": False},
    }
    return json.dumps(info, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


if __name__ == "__main__":
    print(len(oscquery_tree()), len(host_info()))
