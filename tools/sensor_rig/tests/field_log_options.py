"""The shipped field-log cases, and a case's options file as sensor_rig's
arguments, read as field_log_case reads it, for the tests that run sensor_rig
on a case themselves."""
import os

FLAGS = {"tree": "--tree", "commands": "--commands", "map": "--map", "seconds": "--seconds",
         "tolerance": "--tolerance", "simulated": "--simulated",
         "clock_steps": "--clock-steps"}
PATHS = ("tree", "commands")


def shipped_cases(root):
    """The case folders' names below root, in order."""
    return sorted(c for c in os.listdir(root) if os.path.isdir(os.path.join(root, c)))


def case_options(folder):
    """The arguments (without the interval, which the expected file keeps) and the commands file or None."""
    args, commands = [], None
    path = os.path.join(folder, "options.txt")
    if not os.path.exists(path):
        return args, commands
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, value = line.split(None, 1)
            if key in PATHS:
                value = os.path.join(folder, value)
            if key == "commands":
                commands = value
            elif key in FLAGS:
                args += [FLAGS[key], value]
    return args, commands
