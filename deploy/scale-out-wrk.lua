-- wrk: every request in one of the sessions named after "--", in turn, so
-- that nginx sends each to the host of its session's route.
local sessions, turn = {}, 0

function init(args)
  for _, id in ipairs(args) do sessions[#sessions + 1] = id end
  turn = math.random(#sessions)
end

function request()
  turn = turn % #sessions + 1
  return wrk.format(nil, nil, { ["X-AppServer-Session"] = sessions[turn] })
end
