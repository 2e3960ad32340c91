<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>Localizable</name>
    <message>
        <source>尚未连接</source>
        <translation>Not connected yet</translation>
    </message>
    <message>
        <source>钥匙串不可用</source>
        <translation>Key store unavailable</translation>
    </message>
    <message>
        <source>等待附近的 iPhone · 无需路由器</source>
        <translation>Waiting for the phone on the local network</translation>
    </message>
    <message>
        <source>未在局域网中公布本机（%@）：请在手机上手动输入地址 %@ 和端口 %@</source>
        <translation>Not announced on the local network: %@ · On the phone, enter the address %@ and the port %@ by hand</translation>
    </message>
    <message>
        <source>Avahi 守护进程未运行</source>
        <translation>The Avahi daemon is not running</translation>
    </message>
    <message>
        <source>无法启动直连：%@</source>
        <translation>Couldn't start the direct link: %@</translation>
    </message>
    <message>
        <source>直连监听失败：%@</source>
        <translation>The direct link listener failed: %@</translation>
    </message>
    <message>
        <source>端口 %@ 已被占用</source>
        <translation>Port %@ is already in use</translation>
    </message>
    <message>
        <source>配对尝试过多，请刷新配对码</source>
        <translation>Too many pairing attempts; please refresh the pairing code</translation>
    </message>
    <message>
        <source>手机</source>
        <translation>Phone</translation>
    </message>
    <message>
        <source>已连接 %@ · 点对点 Wi-Fi 已启用</source>
        <translation>Connected to %@ · Direct link on the local network</translation>
    </message>
    <message>
        <source>直连断开，等待自动重连（%@）</source>
        <translation>Direct link lost: %@ · Waiting to reconnect automatically</translation>
    </message>
    <message>
        <source>已忘记设备，下次需重新配对</source>
        <translation>Device forgotten; it will need to pair again next time</translation>
    </message>
    <message>
        <source>握手超时</source>
        <translation>Handshake timed out</translation>
    </message>
    <message>
        <source>通信数据无效或钥匙串不可用：%@</source>
        <translation>Invalid communication data or key store unavailable: %@</translation>
    </message>
    <message>
        <source>连接已关闭</source>
        <translation>Connection closed</translation>
    </message>
    <message>
        <source>收到无效数据，已关闭连接</source>
        <translation>Received invalid data; the connection was closed</translation>
    </message>
    <message>
        <source>传输中断，消息未完成</source>
        <translation>Transfer interrupted; the message is incomplete</translation>
    </message>
    <message>
        <source>对方已断开</source>
        <translation>The other side disconnected</translation>
    </message>
    <message>
        <source>对方重置了连接</source>
        <translation>The other side reset the connection</translation>
    </message>
    <message>
        <source>密钥不符：配对码或令牌不对</source>
        <translation>The keys do not match: wrong pairing code or token</translation>
    </message>
    <message>
        <source>未知的身份：此设备未与本机配对</source>
        <translation>Unknown identity: this device is not paired with this computer</translation>
    </message>
    <message>
        <source>不支持的 TLS 版本：仅支持 TLS 1.2</source>
        <translation>Unsupported TLS version: only TLS 1.2 is supported</translation>
    </message>
    <message>
        <source>没有共同的加密套件</source>
        <translation>No cipher suite in common</translation>
    </message>
    <message>
        <source>正在等待附近的 Mac；请保持两端 Wi-Fi、蓝牙开启，无需连接路由器。</source>
        <translation>Waiting for the computer; keep the phone and the computer on the same local network.</translation>
    </message>
    <message>
        <source>无法访问设备钥匙串（%@），请解锁设备后重新打开 App。</source>
        <translation>Can't access the key store (%@). Unlock your keyring, then start Quillcast again.</translation>
    </message>
    <message>
        <source>Secret Service（桌面的密钥环）</source>
        <translation>the Secret Service (the desktop keyring)</translation>
    </message>
    <message>
        <source>请按原因修正后重新启动（文件夹须只属于你本人：权限 0700，文件 0600）</source>
        <translation>Fix the cause, then start again (the folder must be yours alone: mode 0700, its file 0600)</translation>
    </message>
    <message>
        <source>没有可用的 Secret Service（%@）</source>
        <translation>No Secret Service answers (%@)</translation>
    </message>
    <message>
        <source>请启动 Secret Service（例如 gnome-keyring-daemon）后重新启动</source>
        <translation>Start a Secret Service (gnome-keyring-daemon, for example), then start again</translation>
    </message>
    <message>
        <source>密钥环已锁定或拒绝解锁（%@）</source>
        <translation>The keyring is locked, or unlocking it was refused (%@)</translation>
    </message>
    <message>
        <source>请解锁桌面的密钥环后重新启动</source>
        <translation>Unlock the desktop keyring, then start again</translation>
    </message>
    <message>
        <source>请检查桌面的密钥环后重新启动</source>
        <translation>Check the desktop keyring, then start again</translation>
    </message>
    <message>
        <source>无法使用配对记录的存放处 %@：%@。%@</source>
        <translation>Cannot use the store of the pairing records, %@: %@. %@</translation>
    </message>
    <message>
        <source>文件夹 %@ 中的文件</source>
        <translation>the file in the folder %@</translation>
    </message>
    <message>
        <source>配对记录保存在 Secret Service 中，但现在无法连接（%@），正在重试…</source>
        <translation>The pairing records are in the Secret Service, which cannot be reached now (%@); retrying…</translation>
    </message>
    <message>
        <source>配对记录已从文件 %@ 移入 Secret Service，已配对的手机无需重新配对。</source>
        <translation>The pairing records moved from the file %@ into the Secret Service; paired phones need not pair again.</translation>
    </message>
    <message>
        <source>数据格式不正确，无法读取</source>
        <translation>The data couldn't be read because it isn't in the correct format.</translation>
    </message>
    <message>
        <source>请先点选目标 App 的输入框，再从手机发送文字</source>
        <translation>Click the input field of the target application first, then send text from the phone</translation>
    </message>
    <message>
        <source>新文字已加入接收列表，当前编辑内容保持不变</source>
        <translation>New text was added to the received list; the current edit is unchanged</translation>
    </message>
    <message>
        <source>已复制，可手动粘贴到目标输入框</source>
        <translation>Copied; you can paste it into the target input field yourself</translation>
    </message>
    <message>
        <source>配对已失效，请重新输入 Mac 的四位码</source>
        <translation>The pairing is no longer valid; please enter the computer's four-digit code again</translation>
    </message>
    <message>
        <source>Mac 接收器未就绪</source>
        <translation>The receiver on the computer isn't ready</translation>
    </message>
    <message>
        <source>接收器未就绪</source>
        <translation>The receiver isn't ready</translation>
    </message>
    <message>
        <source>此操作已接收，未重复执行</source>
        <translation>This action was already received and was not performed again</translation>
    </message>
    <message>
        <source>请在手机编辑文字后发送</source>
        <translation>Please edit the text on the phone, then send it</translation>
    </message>
    <message>
        <source>Mac 已收到文字，请在 Mac 点击复制</source>
        <translation>The computer received the text; click Copy on the computer</translation>
    </message>
    <message>
        <source>Mac 尚未授予辅助功能权限</source>
        <translation>Accessibility isn't turned on on this computer yet</translation>
    </message>
    <message>
        <source>当前启用了安全键盘输入，请切换到普通输入框</source>
        <translation>Another program holds the keyboard (a password prompt, for example); please switch to a normal input field</translation>
    </message>
    <message>
        <source>请先在其他 Mac App 中点选输入框，再从手机操作</source>
        <translation>Click an input field in another application first, then use the phone</translation>
    </message>
    <message>
        <source>无法读取当前输入框；请启用辅助功能，或手动复制文字</source>
        <translation>Can't read the current input field; please enable accessibility or copy the text yourself</translation>
    </message>
    <message>
        <source>不操作密码框，请选择普通输入框</source>
        <translation>Won't type into a password field; please choose a normal input field</translation>
    </message>
    <message>
        <source>当前焦点不是可识别的文本输入框，请先点击输入框</source>
        <translation>The focused element isn't a recognizable text field; please click an input field first</translation>
    </message>
    <message>
        <source>系统尚未允许发送键盘事件，请重新授权辅助功能并重启接收器</source>
        <translation>The system doesn't allow sending keyboard events yet; please turn accessibility on and restart the receiver</translation>
    </message>
    <message>
        <source>无法准备粘贴，或输入焦点已变化，请重试</source>
        <translation>Couldn't prepare the paste, or the input focus changed; please try again</translation>
    </message>
    <message>
        <source>无法准备剪贴板，请手动复制文字</source>
        <translation>Couldn't prepare the clipboard; please copy the text yourself</translation>
    </message>
    <message>
        <source>已向 %@ 发出粘贴；请确认文字已出现在光标处</source>
        <translation>Paste sent to %@; please check that the text appeared at the cursor</translation>
    </message>
    <message>
        <source>当前 App</source>
        <translation>the current application</translation>
    </message>
    <message>
        <source>无法发送按键，请检查输入焦点</source>
        <translation>Couldn't send the key; please check the input focus</translation>
    </message>
    <message>
        <source>已向 %@ 发出%@键</source>
        <translation>Sent to %@: the %@ key</translation>
    </message>
    <message>
        <source>%@ 没有及时回应，文字可能已输入，请查看光标处</source>
        <translation>%@ did not answer in time; the text may have arrived. Please check the cursor</translation>
    </message>
    <message>
        <source>%@ 没有及时回应，%@键可能已按下，请查看后再操作</source>
        <translation>%@ did not answer in time; the %@ key may have been pressed. Please check before going on</translation>
    </message>
    <message>
        <source>请在系统对话框中允许远程交互，接收器才能发送按键</source>
        <translation>Allow remote interaction in the system dialog so that the receiver can send keys</translation>
    </message>
    <message>
        <source>未获准远程交互，无法发送按键；请重新授权，并在系统对话框中允许远程交互</source>
        <translation>Remote interaction wasn't allowed, so keys can't be sent; grant access again and allow remote interaction in the system dialog</translation>
    </message>
    <message>
        <source>此桌面未提供远程交互接口，无法发送按键；请安装 xdg-desktop-portal 及桌面的门户后端</source>
        <translation>This desktop offers no remote interaction, so keys can't be sent; install xdg-desktop-portal and your desktop's portal back end</translation>
    </message>
    <message>
        <source>此桌面未提供发送按键的途径：能直接输入的文字框仍可收到文字，按键和粘贴则无法使用；请安装 xdg-desktop-portal 及桌面的门户后端</source>
        <translation>This desktop offers no way to send keys: fields that take text directly still receive texts, but keys and pasting don't work; install xdg-desktop-portal and your desktop's portal back end</translation>
    </message>
    <message>
        <source>无法与桌面合成器建立按键会话，请稍后重试</source>
        <translation>Couldn't open a key session with the desktop's compositor; please try again shortly</translation>
    </message>
    <message>
        <source>与桌面合成器的连接已断开，无法发送按键；请重新启动接收器</source>
        <translation>The connection to the desktop's compositor was lost, so keys can't be sent; please restart the receiver</translation>
    </message>
    <message>
        <source>回车</source>
        <translation>Return</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Backspace</translation>
    </message>
    <message>
        <source>上</source>
        <translation>Up</translation>
    </message>
    <message>
        <source>下</source>
        <translation>Down</translation>
    </message>
    <message>
        <source>左</source>
        <translation>Left</translation>
    </message>
    <message>
        <source>右</source>
        <translation>Right</translation>
    </message>
    <message>
        <source>版本 %@（构建 %@）</source>
        <translation>Version %@ (Build %@)</translation>
    </message>
    <message>
        <source>跟随系统</source>
        <translation>Follow System</translation>
    </message>
    <message>
        <source>界面语言</source>
        <translation>Interface Language</translation>
    </message>
    <message>
        <source>Quillcast</source>
        <translation>Quillcast</translation>
    </message>
    <message>
        <source>显示 Quillcast</source>
        <translation>Show Quillcast</translation>
    </message>
    <message>
        <source>复制最近文字</source>
        <translation>Copy Latest Text</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>官网版</source>
        <translation>Website Edition</translation>
    </message>
    <message>
        <source>在 iPhone 上说，直接输入 Mac</source>
        <translation>Speak on your phone, type straight into this computer</translation>
    </message>
    <message>
        <source>无路由器可用 · 两端开启 Wi-Fi、蓝牙；首次输入配对码</source>
        <translation>Phone and computer on the same local network · Enter the pairing code on the phone the first time</translation>
    </message>
    <message>
        <source>刷新配对码</source>
        <translation>Refresh Pairing Code</translation>
    </message>
    <message>
        <source>已记住 %@ 台设备</source>
        <translation>Devices remembered: %@</translation>
    </message>
    <message>
        <source>忘记 %@</source>
        <translation>Forget %@</translation>
    </message>
    <message>
        <source>自动输入到当前输入框</source>
        <translation>Type automatically into the current input field</translation>
    </message>
    <message>
        <source>辅助功能权限</source>
        <translation>Turn On Accessibility</translation>
    </message>
    <message>
        <source>官网与安装版本</source>
        <translation>Website and Downloads</translation>
    </message>
    <message>
        <source>帮助与支持</source>
        <translation>Help and Support</translation>
    </message>
    <message>
        <source>隐私政策</source>
        <translation>Privacy Policy</translation>
    </message>
    <message>
        <source>接收列表</source>
        <translation>Received Texts</translation>
    </message>
    <message>
        <source>追加到编辑框</source>
        <translation>Append to Editor</translation>
    </message>
    <message>
        <source>编辑与复制</source>
        <translation>Edit and Copy</translation>
    </message>
    <message>
        <source>手动模式下新文字不会覆盖编辑框，复制后不清空。自动输入成功发出时会清空编辑框，原文保留在接收列表。退出前请保存需要保留的文字。</source>
        <translation>In manual mode, new text doesn't replace the editor's contents, and copying doesn't clear it. When automatic input is sent successfully, the editor is cleared and the original stays in the received list. Before quitting, save any text you want to keep.</translation>
    </message>
    <message>
        <source>关闭窗口后，菜单栏接收器仍继续运行。</source>
        <translation>After you close the window, the receiver keeps running in the background.</translation>
    </message>
    <message>
        <source>复制文字</source>
        <translation>Copy Text</translation>
    </message>
    <message>
        <source>拒绝使用 %@：%@</source>
        <translation>Refusing to use %@: %@</translation>
    </message>
    <message>
        <source>这是符号链接或不是文件夹</source>
        <translation>it is a symbolic link or not a folder</translation>
    </message>
    <message>
        <source>这是符号链接或不是普通文件</source>
        <translation>it is a symbolic link or not a regular file</translation>
    </message>
    <message>
        <source>文件夹必须属于本人，且只有本人可以访问（权限 0700）</source>
        <translation>the folder must belong to you and be accessible to you alone (mode 0700)</translation>
    </message>
    <message>
        <source>文件必须属于本人，且只有本人可以读写（权限 0600）</source>
        <translation>the file must belong to you and be readable and writable by you alone (mode 0600)</translation>
    </message>
    <message>
        <source>无效的 --keystore 选项“%@”：请使用 auto、secret-service 或 file:路径。</source>
        <translation>Invalid --keystore option “%@”: use auto, secret-service or file:PATH.</translation>
    </message>
    <message>
        <source>无法连接 Secret Service（%@），配对记录改存于仅限本人访问的文件夹 %@。</source>
        <translation>Couldn't reach the Secret Service (%@); the pairing records are kept in %@, a folder that only you can access.</translation>
    </message>
    <message>
        <source>标准输出无人读取，已丢弃 %@ 行输出</source>
        <translation>Nobody reads the standard output; %@ lines of output were dropped</translation>
    </message>
    <message>
        <source>命令过长，已忽略</source>
        <translation>Command too long; ignored</translation>
    </message>
    <message>
        <source>不是有效的设备 ID：%@</source>
        <translation>Not a valid device ID: %@</translation>
    </message>
    <message>
        <source>接收列表中没有第 %@ 条</source>
        <translation>The received list has no entry %@</translation>
    </message>
    <message>
        <source>没有显示器，无法使用剪贴板</source>
        <translation>There is no display, so the clipboard can't be used</translation>
    </message>
    <message>
        <source>无法识别的命令：%@（可用：refresh-code、forget ID、auto on|off、append 序号、copy、request-access、language system|en|zh-Hans、quit）</source>
        <translation>Unknown command: %@ (available: refresh-code, forget ID, auto on|off, append INDEX, copy, request-access, language system|en|zh-Hans, quit)</translation>
    </message>
    <message>
        <source>连接：%@</source>
        <translation>Link: %@</translation>
    </message>
    <message>
        <source>状态：%@</source>
        <translation>Status: %@</translation>
    </message>
    <message>
        <source>配对码：%@</source>
        <translation>Pairing code: %@</translation>
    </message>
    <message>
        <source>没有已记住的设备</source>
        <translation>No remembered devices</translation>
    </message>
    <message>
        <source>已记住的设备：%@</source>
        <translation>Remembered devices: %@</translation>
    </message>
    <message>
        <source>正在端口 %@ 上等待手机（%@）</source>
        <translation>Waiting for the phone on port %@ (%@)</translation>
    </message>
    <message>
        <source>收到文字：%@</source>
        <translation>Received: %@</translation>
    </message>
    <message>
        <source>编辑框：%@</source>
        <translation>Editor: %@</translation>
    </message>
    <message>
        <source>自动输入：开</source>
        <translation>Automatic input: on</translation>
    </message>
    <message>
        <source>自动输入：关</source>
        <translation>Automatic input: off</translation>
    </message>
    <message>
        <source>错误：%@</source>
        <translation>Error: %@</translation>
    </message>
    <message>
        <source>在手机上说，文字直接输入电脑</source>
        <translation>Speak on your phone, and the words go straight into your computer</translation>
    </message>
    <message>
        <source>不显示窗口和托盘图标，在终端中运行</source>
        <translation>Run in the terminal, without a window or tray icon</translation>
    </message>
    <message>
        <source>输出格式：text（默认）或 jsonl</source>
        <translation>Output format: text (default) or jsonl</translation>
    </message>
    <message>
        <source>配对记录的存放处：auto、secret-service 或 file:文件夹</source>
        <translation>Where the pairing records are kept: auto, secret-service or file:FOLDER</translation>
    </message>
    <message>
        <source>固定的监听端口（默认任选空闲端口）</source>
        <translation>A fixed port to listen on (default: any free port)</translation>
    </message>
    <message>
        <source>不在局域网中广播本机（DNS-SD）</source>
        <translation>Don't advertise this computer on the local network (DNS-SD)</translation>
    </message>
    <message>
        <source>无法启动手机网页：%@</source>
        <translation>Could not start the phone page: %@</translation>
    </message>
    <message>
        <source>手机网页的端口（默认首次任选，之后保持不变）</source>
        <translation>Port of the phone page (by default chosen at the first start, then kept)</translation>
    </message>
    <message>
        <source>不提供手机网页</source>
        <translation>Don't serve the phone page</translation>
    </message>
    <message>
        <source>手机网页：%@（网页配对码：%@）</source>
        <translation>Phone page: %@ (code for the page: %@)</translation>
    </message>
    <message>
        <source>用手机扫描，或在手机浏览器中打开：</source>
        <translation>Scan with your phone, or open in the phone's browser:</translation>
    </message>
    <message>
        <source>网页配对码：%@</source>
        <translation>Code for the page: %@</translation>
    </message>
    <message>
        <source>标准输入结束时退出</source>
        <translation>Quit when standard input ends</translation>
    </message>
    <message>
        <source>文字的输入方式：auto（默认：Wayland 上直接插入，X11 上粘贴）、insert 或 paste</source>
        <translation>How texts enter the field: auto (default: inserted on Wayland, pasted on X11), insert or paste</translation>
    </message>
    <message>
        <source>未知的输入方式：%@</source>
        <translation>Unknown entry method: %@</translation>
    </message>
    <message>
        <source>未知的输出格式：%@</source>
        <translation>Unknown output format: %@</translation>
    </message>
    <message>
        <source>%@ 不带参数</source>
        <translation>%@ takes no arguments</translation>
    </message>
    <message>
        <source>用法：forget 设备ID（见“已记住的设备”）</source>
        <translation>Usage: forget ID (see “Remembered devices”)</translation>
    </message>
    <message>
        <source>没有 ID 为 %@ 的已记住设备</source>
        <translation>No remembered device has the ID %@</translation>
    </message>
    <message>
        <source>用法：auto on 或 auto off</source>
        <translation>Usage: auto on or auto off</translation>
    </message>
    <message>
        <source>用法：append 序号（0 为最新收到的一条）</source>
        <translation>Usage: append INDEX (0 is the newest received text)</translation>
    </message>
    <message>
        <source>不是数字：%@</source>
        <translation>Not a number: %@</translation>
    </message>
    <message>
        <source>编辑框是空的，没有可复制的文字（可先用 append 序号 加入收到的文字）</source>
        <translation>The editor is empty: nothing to copy (add a received text first with append INDEX)</translation>
    </message>
    <message>
        <source>辅助功能已开启，无需再次请求</source>
        <translation>Accessibility is already on; nothing to do</translation>
    </message>
    <message>
        <source>用法：language system、en 或 zh-Hans</source>
        <translation>Usage: language system, en or zh-Hans</translation>
    </message>
    <message>
        <source>未知的语言：%@（可用：system、en、zh-Hans）</source>
        <translation>Unknown language: %@ (choose system, en or zh-Hans)</translation>
    </message>
    <message>
        <source>显示此帮助并退出</source>
        <translation>Show this help and exit</translation>
    </message>
    <message>
        <source>显示版本并退出</source>
        <translation>Show the version and exit</translation>
    </message>
    <message>
        <source>选项 %@ 不带值</source>
        <translation>The option %@ takes no value</translation>
    </message>
    <message>
        <source>选项 %@ 需要一个值：%@</source>
        <translation>The option %@ needs a value: %@</translation>
    </message>
    <message>
        <source>未知的选项：%@</source>
        <translation>Unknown option: %@</translation>
    </message>
    <message>
        <source>多余的参数：%@</source>
        <translation>Unexpected argument: %@</translation>
    </message>
    <message>
        <source>用法：%@</source>
        <translation>Usage: %@</translation>
    </message>
    <message>
        <source>选项：</source>
        <translation>Options:</translation>
    </message>
    <message>
        <source>用法见 quillcast --help</source>
        <translation>See quillcast --help for the usage</translation>
    </message>
    <message>
        <source>端口必须是 1 到 65535 之间的数字：%@</source>
        <translation>The port must be a number from 1 to 65535: %@</translation>
    </message>
    <message>
        <source>已开启辅助功能；请重新启动在此之前打开的 App，使其输入框可被识别</source>
        <translation>Accessibility is on; please restart the applications that were already open so that their input fields can be recognized</translation>
    </message>
    <message>
        <source>无法开启辅助功能，请在系统设置中开启辅助功能后重试</source>
        <translation>Couldn't turn on accessibility; please turn it on in the system settings and try again</translation>
    </message>
    <message>
        <source>从终端向 Quillcast 接收器发送文字和按键（手机一端的功能）</source>
        <translation>Sends text and keys to a Quillcast receiver from a terminal (the phone's side of the link)</translation>
    </message>
    <message>
        <source>命令：list、pair --code 四位码、text [文字…]、key 按键…</source>
        <translation>Commands: list, pair --code NNNN, text [TEXT...], key KEY...</translation>
    </message>
    <message>
        <source>显示帮助</source>
        <translation>Show this help</translation>
    </message>
    <message>
        <source>显示版本</source>
        <translation>Show the version</translation>
    </message>
    <message>
        <source>接收器：名称、UUID 或 主机:端口（可各给一次）</source>
        <translation>Receiver: name, UUID or HOST:PORT (one of each at most)</translation>
    </message>
    <message>
        <source>接收器显示的四位配对码</source>
        <translation>The four-digit pairing code that the receiver shows</translation>
    </message>
    <message>
        <source>每行文字单独发送</source>
        <translation>Send every line as a text of its own</translation>
    </message>
    <message>
        <source>未收到回执时的重试次数（默认 2）</source>
        <translation>Tries again this many times when no receipt comes (default 2)</translation>
    </message>
    <message>
        <source>等待回执的秒数（默认 5）</source>
        <translation>Seconds to wait for a receipt (default 5)</translation>
    </message>
    <message>
        <source>在局域网中查找接收器的秒数（默认 3）</source>
        <translation>Seconds to look for receivers on the local network (default 3)</translation>
    </message>
    <message>
        <source>每条结果输出一行 JSON</source>
        <translation>One line of JSON per result</translation>
    </message>
    <message>
        <source>命令行有误：%@</source>
        <translation>Invalid command line: %@</translation>
    </message>
    <message>
        <source>缺少命令：list、pair、text 或 key</source>
        <translation>Missing command: list, pair, text or key</translation>
    </message>
    <message>
        <source>未知的命令：%@</source>
        <translation>Unknown command: %@</translation>
    </message>
    <message>
        <source>--to 最多指定一个接收器（名称或 UUID）和一个地址：%@</source>
        <translation>--to names at most one receiver (name or UUID) and one address: %@</translation>
    </message>
    <message>
        <source>--retries 必须是 0 到 100 之间的整数：%@</source>
        <translation>--retries must be a whole number from 0 to 100: %@</translation>
    </message>
    <message>
        <source>选项 %@ 需要大于 0 的秒数：%@</source>
        <translation>Option %@ needs a number of seconds above 0: %@</translation>
    </message>
    <message>
        <source>多余的参数：%@</source>
        <translation>Unexpected arguments: %@</translation>
    </message>
    <message>
        <source>配对需要接收器显示的四位码：--code NNNN</source>
        <translation>Pairing needs the four-digit code that the receiver shows: --code NNNN</translation>
    </message>
    <message>
        <source>配对码必须正好是四位数字：%@</source>
        <translation>The pairing code must be exactly four digits: %@</translation>
    </message>
    <message>
        <source>请指定要按的键：%@</source>
        <translation>Name the keys to press: %@</translation>
    </message>
    <message>
        <source>enter、backspace、up、down、left、right</source>
        <translation>enter, backspace, up, down, left, right</translation>
    </message>
    <message>
        <source>按键：%@</source>
        <translation>Keys: %@</translation>
    </message>
    <message>
        <source>未知的按键：%@（可用：%@）</source>
        <translation>Unknown key: %@ (known keys: %@)</translation>
    </message>
    <message>
        <source>只有 pair 命令使用 --code</source>
        <translation>Only the pair command takes --code</translation>
    </message>
    <message>
        <source>文字为空，未发送</source>
        <translation>The text is empty; nothing was sent</translation>
    </message>
    <message>
        <source>文字过长（%@ 字节，一条最多 %@ 字节），未发送</source>
        <translation>The text is too long (%@ bytes, at most %@ per text); nothing was sent</translation>
    </message>
    <message>
        <source>用法见 quillcast-send --help</source>
        <translation>For the usage, see quillcast-send --help</translation>
    </message>
    <message>
        <source>无法在局域网中查找接收器：%@</source>
        <translation>Couldn't look for receivers on the local network: %@</translation>
    </message>
    <message>
        <source>局域网中未找到接收器</source>
        <translation>No receiver found on the local network</translation>
    </message>
    <message>
        <source>局域网中未找到接收器 %@</source>
        <translation>Receiver %@ not found on the local network</translation>
    </message>
    <message>
        <source>有多个接收器，请用 --to 选择其一：</source>
        <translation>There are several receivers; choose one with --to:</translation>
    </message>
    <message>
        <source>接收器拒绝了配对：%@</source>
        <translation>The receiver refused the pairing: %@</translation>
    </message>
    <message>
        <source>接收器拒绝了连接：%@</source>
        <translation>The receiver refused the connection: %@</translation>
    </message>
    <message>
        <source>无法连接 %@：%@</source>
        <translation>Couldn't connect to %@: %@</translation>
    </message>
    <message>
        <source>配对码不对：请核对接收器显示的四位码后重试</source>
        <translation>The pairing code is not right: check the four digits that the receiver shows and try again</translation>
    </message>
    <message>
        <source>接收器现在不接受配对：错误次数过多时，请在接收器上刷新配对码</source>
        <translation>The receiver takes no pairing now: after too many wrong codes, refresh the pairing code on the receiver</translation>
    </message>
    <message>
        <source>%@ 未应答就关闭了连接：可能另一台手机正连着它</source>
        <translation>%@ closed the connection without an answer: another phone may be connected to it</translation>
    </message>
    <message>
        <source>%@ 已不认识本机（可能已在接收器上忘记）；请用 quillcast-send pair --code 四位码 重新配对</source>
        <translation>%@ no longer knows this computer (it may have been forgotten on the receiver); pair again with quillcast-send pair --code NNNN</translation>
    </message>
    <message>
        <source>连接 %@ 超时</source>
        <translation>Connecting to %@ timed out</translation>
    </message>
    <message>
        <source>接收器的应答无效，配对未保存</source>
        <translation>The receiver's answer is invalid; the pairing was not saved</translation>
    </message>
    <message>
        <source>接收器的应答无效</source>
        <translation>The receiver's answer is invalid</translation>
    </message>
    <message>
        <source>已与 %@ 配对（%@）</source>
        <translation>Paired with %@ (%@)</translation>
    </message>
    <message>
        <source>尚未与任何接收器配对；请先运行 quillcast-send pair --code 四位码</source>
        <translation>Not paired with any receiver yet; run quillcast-send pair --code NNNN first</translation>
    </message>
    <message>
        <source>未与接收器 %@ 配对</source>
        <translation>Not paired with receiver %@</translation>
    </message>
    <message>
        <source>标准输入不是有效的 UTF-8 文字</source>
        <translation>Standard input is not valid UTF-8 text</translation>
    </message>
    <message>
        <source>未收到回执，已放弃</source>
        <translation>No receipt came; giving up</translation>
    </message>
    <message>
        <source>未收到回执（%@），重新连接后以同一 id 再发一次（%@/%@）</source>
        <translation>No receipt (%@); connecting again to send it once more with the same id (%@/%@)</translation>
    </message>
    <message>
        <source>等待超时</source>
        <translation>timed out</translation>
    </message>
    <message>
        <source>磁盘空间已满</source>
        <translation>the disk is full</translation>
    </message>
    <message>
        <source>已超出磁盘配额</source>
        <translation>the disk quota is exceeded</translation>
    </message>
    <message>
        <source>文件过大</source>
        <translation>the file is too large</translation>
    </message>
    <message>
        <source>没有访问权限</source>
        <translation>permission denied</translation>
    </message>
    <message>
        <source>文件系统为只读</source>
        <translation>the file system is read-only</translation>
    </message>
    <message>
        <source>文件 %@：%@</source>
        <translation>File %@: %@</translation>
    </message>
    <message>
        <source>无法保存配对记录：%@（%@）</source>
        <translation>Could not save the pairing records: %@ (%@)</translation>
    </message>
    <message>
        <source>无法读取配对记录：%@（%@）</source>
        <translation>Could not read the pairing records: %@ (%@)</translation>
    </message>
    <message>
        <source>登录后自动启动</source>
        <translation>Start at Login</translation>
    </message>
    <message>
        <source>无法更改登录时启动的设置：%@</source>
        <translation>Couldn't change the start at login: %@</translation>
    </message>
    <message>
        <source>另一个 Quillcast 接收器（进程 %@）正在使用同一个配对记录存放处；每个存放处只能运行一个接收器。</source>
        <translation>Another Quillcast receiver (process %@) is using the same pairing store; only one receiver can run per store.</translation>
    </message>
    <message>
        <source>启动时不显示窗口，只显示托盘图标</source>
        <translation>Start in the tray without showing the window</translation>
    </message>
    <message>
        <source>没有可用的显示器，无法打开窗口；在终端中请使用 --headless 运行接收器。</source>
        <translation>There is no display to open the window on; in a terminal, run the receiver with --headless.</translation>
    </message>
    <message>
        <source>配对码：无（请刷新配对码）</source>
        <translation>Pairing code: none (refresh the pairing code for a new one)</translation>
    </message>
    <message>
        <source>只有 pair 命令使用 --replace</source>
        <translation>Only the pair command takes --replace</translation>
    </message>
    <message>
        <source>配对时允许替换以其他名称或地址记住的同一接收器</source>
        <translation>When pairing, allow replacing the same receiver remembered under another name or address</translation>
    </message>
    <message>
        <source>%@ 自称是已配对的接收器“%@”（%@），配对未保存；如确为同一台接收器，请加 --replace 重新配对</source>
        <translation>%@ claims to be the paired receiver “%@” (%@); the pairing was not saved. If it is the same receiver, pair again with --replace</translation>
    </message>
    <message>
        <source>无法锁定配对记录的存放处 %@：%@</source>
        <translation>Couldn't lock the pairing store %@: %@</translation>
    </message>
    <message>
        <source>无法在会话总线上占用名称 %@：%@</source>
        <translation>Couldn't claim the name %@ on the session bus: %@</translation>
    </message>
    <message>
        <source>文件 %@ 中的配对记录已并入 Secret Service（新增 %@ 台设备），该文件已删除。</source>
        <translation>The pairing records in the file %@ were merged into the Secret Service (%@ devices added); the file was removed.</translation>
    </message>
    <message>
        <source>文件 %@ 中的配对记录已并入 Secret Service（新增 %@ 台设备），该文件已删除；这些设备是以另一个接收器身份配对的，需要重新配对。</source>
        <translation>The pairing records in the file %@ were merged into the Secret Service (%@ devices added); the file was removed. Those devices were paired with another receiver identity and need to pair again.</translation>
    </message>
    <message>
        <source>Secret Service 和文件 %@ 中都有配对记录；合并未成功，现使用 Secret Service 中的记录，下次启动时再试。</source>
        <translation>Both the Secret Service and the file store in %@ hold pairing records; they could not be merged, so the Secret Service's are used now and the merge is tried again at the next start.</translation>
    </message>
    <message>
        <source>%@ 不让 Quillcast 看到它的输入框；文字已保存在接收列表中</source>
        <translation>%@ doesn't let Quillcast see its text field; the text is saved in the received list</translation>
    </message>
    <message>
        <source>%@ 不让 Quillcast 看到它的输入框，无法发送按键</source>
        <translation>%@ doesn't let Quillcast see its text field, so keys can't be sent to it</translation>
    </message>
    <message>
        <source>已在 %@ 的光标处输入文字</source>
        <translation>Text entered at the cursor in %@</translation>
    </message>
    <message>
        <source>%@ 没有接受输入的文字；文字已保存在接收列表中</source>
        <translation>%@ didn't take the text; it is saved in the received list</translation>
    </message>
    <message>
        <source>通过 HTTPS 提供手机网页（本机自签名证书，请核对显示的指纹）</source>
        <translation>Serve the phone page over HTTPS, with a self-signed certificate of this computer (compare the fingerprint shown)</translation>
    </message>
    <message>
        <source>选项 %@ 与 %@ 不能同时使用</source>
        <translation>Options %@ and %@ cannot be used together</translation>
    </message>
    <message>
        <source>无法在密钥存储中读取或保存网页证书（%@）</source>
        <translation>Could not read or keep the page's certificate in the key store (%@)</translation>
    </message>
    <message>
        <source>无法生成网页证书</source>
        <translation>Could not make the page's certificate</translation>
    </message>
    <message>
        <source>证书指纹（SHA-256）：%@</source>
        <translation>Certificate fingerprint (SHA-256): %@</translation>
    </message>
    <message>
        <source>浏览器会对本机的证书发出警告：指纹相同才可继续。</source>
        <translation>The browser warns about this computer's certificate: go on only if the fingerprint is the same.</translation>
    </message>
    <message>
        <source>证书指纹（SHA-256）：</source>
        <translation>Certificate fingerprint (SHA-256):</translation>
    </message>
    <message>
        <source>辅助功能未开启，新文字只会加入接收列表</source>
        <translation>Accessibility is off: new texts only go to the received list</translation>
    </message>
</context>
</TS>
