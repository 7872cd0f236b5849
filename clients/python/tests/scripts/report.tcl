# Host commands for the Python client's tests: each reports exactly what it
# is given, so a test can check what survives the way there and back.

proc echo_str {name value} { qorsocketapi::result str $name $value }
proc echo_int {name value} { qorsocketapi::result int $name $value }
proc echo_list {name values} { qorsocketapi::result list $name $values }

# Reports one result of each kind, then fails: the reply keeps what was
# reported before the error.
proc report_then_fail {} {
    qorsocketapi::result str before "reported"
    error "failed after reporting"
}

# Holds the evaluation for ms milliseconds: keeps the host busy.
proc hold {ms} {
    after $ms
    qorsocketapi::result int held $ms
}
