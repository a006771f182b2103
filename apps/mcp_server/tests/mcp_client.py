"""Drives qz7_mcp with the MCP Python SDK over stdio and prints what came
back as one JSON object: the tool list and the text of each call."""
import asyncio
import json
import sys

from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client


async def main(server, calls):
    params = StdioServerParameters(command=server, args=[])
    out = {}
    async with stdio_client(params) as (read, write):
        async with ClientSession(read, write) as session:
            init = await session.initialize()
            out["server"] = init.serverInfo.name
            listed = await session.list_tools()
            out["tools"] = [
                {"name": t.name, "description": t.description, "inputSchema": t.inputSchema}
                for t in listed.tools
            ]
            await session.send_ping()
            out["calls"] = []
            for name, args in calls:
                res = await session.call_tool(name, args)
                text = "".join(c.text for c in res.content if c.type == "text")
                out["calls"].append({"isError": res.isError, "text": text})
    return out


if __name__ == "__main__":
    server = sys.argv[1]
    calls = json.loads(sys.stdin.read())
    print(json.dumps(asyncio.run(main(server, calls))))
