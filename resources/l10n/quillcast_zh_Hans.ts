<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="zh_CN">
<context>
    <name>Localizable</name>
    <message>
        <source>尚未连接</source>
        <translation>尚未连接</translation>
    </message>
    <message>
        <source>钥匙串不可用</source>
        <translation>密钥存储不可用</translation>
    </message>
    <message>
        <source>等待附近的 iPhone · 无需路由器</source>
        <translation>正在局域网中等待手机</translation>
    </message>
    <message>
        <source>未在局域网中公布本机（%@）：请在手机上手动输入地址 %@ 和端口 %@</source>
        <translation>未在局域网中公布本机（%@）：请在手机上手动输入地址 %@ 和端口 %@</translation>
    </message>
    <message>
        <source>Avahi 守护进程未运行</source>
        <translation>Avahi 守护进程未运行</translation>
    </message>
    <message>
        <source>无法启动直连：%@</source>
        <translation>无法启动直连：%@</translation>
    </message>
    <message>
        <source>直连监听失败：%@</source>
        <translation>直连监听失败：%@</translation>
    </message>
    <message>
        <source>端口 %@ 已被占用</source>
        <translation>端口 %@ 已被占用</translation>
    </message>
    <message>
        <source>配对尝试过多，请刷新配对码</source>
        <translation>配对尝试过多，请刷新配对码</translation>
    </message>
    <message>
        <source>手机</source>
        <translation>手机</translation>
    </message>
    <message>
        <source>已连接 %@ · 点对点 Wi-Fi 已启用</source>
        <translation>已连接 %@ · 局域网直连</translation>
    </message>
    <message>
        <source>直连断开，等待自动重连（%@）</source>
        <translation>直连断开，等待自动重连（%@）</translation>
    </message>
    <message>
        <source>已忘记设备，下次需重新配对</source>
        <translation>已忘记设备，下次需重新配对</translation>
    </message>
    <message>
        <source>握手超时</source>
        <translation>握手超时</translation>
    </message>
    <message>
        <source>通信数据无效或钥匙串不可用：%@</source>
        <translation>通信数据无效或密钥存储不可用：%@</translation>
    </message>
    <message>
        <source>连接已关闭</source>
        <translation>连接已关闭</translation>
    </message>
    <message>
        <source>收到无效数据，已关闭连接</source>
        <translation>收到无效数据，已关闭连接</translation>
    </message>
    <message>
        <source>传输中断，消息未完成</source>
        <translation>传输中断，消息未完成</translation>
    </message>
    <message>
        <source>对方已断开</source>
        <translation>对方已断开</translation>
    </message>
    <message>
        <source>对方重置了连接</source>
        <translation>对方重置了连接</translation>
    </message>
    <message>
        <source>密钥不符：配对码或令牌不对</source>
        <translation>密钥不符：配对码或令牌不对</translation>
    </message>
    <message>
        <source>未知的身份：此设备未与本机配对</source>
        <translation>未知的身份：此设备未与本机配对</translation>
    </message>
    <message>
        <source>不支持的 TLS 版本：仅支持 TLS 1.2</source>
        <translation>不支持的 TLS 版本：仅支持 TLS 1.2</translation>
    </message>
    <message>
        <source>没有共同的加密套件</source>
        <translation>没有共同的加密套件</translation>
    </message>
    <message>
        <source>正在等待附近的 Mac；请保持两端 Wi-Fi、蓝牙开启，无需连接路由器。</source>
        <translation>正在等待电脑；请让手机和电脑连接同一个局域网。</translation>
    </message>
    <message>
        <source>无法访问设备钥匙串（%@），请解锁设备后重新打开 App。</source>
        <translation>无法访问密钥存储（%@），请解锁密钥环后重新启动 Quillcast。</translation>
    </message>
    <message>
        <source>Secret Service（桌面的密钥环）</source>
        <translation>Secret Service（桌面的密钥环）</translation>
    </message>
    <message>
        <source>请按原因修正后重新启动（文件夹须只属于你本人：权限 0700，文件 0600）</source>
        <translation>请按原因修正后重新启动（文件夹须只属于你本人：权限 0700，文件 0600）</translation>
    </message>
    <message>
        <source>没有可用的 Secret Service（%@）</source>
        <translation>没有可用的 Secret Service（%@）</translation>
    </message>
    <message>
        <source>请启动 Secret Service（例如 gnome-keyring-daemon）后重新启动</source>
        <translation>请启动 Secret Service（例如 gnome-keyring-daemon）后重新启动</translation>
    </message>
    <message>
        <source>密钥环已锁定或拒绝解锁（%@）</source>
        <translation>密钥环已锁定或拒绝解锁（%@）</translation>
    </message>
    <message>
        <source>请解锁桌面的密钥环后重新启动</source>
        <translation>请解锁桌面的密钥环后重新启动</translation>
    </message>
    <message>
        <source>请检查桌面的密钥环后重新启动</source>
        <translation>请检查桌面的密钥环后重新启动</translation>
    </message>
    <message>
        <source>无法使用配对记录的存放处 %@：%@。%@</source>
        <translation>无法使用配对记录的存放处 %@：%@。%@</translation>
    </message>
    <message>
        <source>文件夹 %@ 中的文件</source>
        <translation>文件夹 %@ 中的文件</translation>
    </message>
    <message>
        <source>配对记录保存在 Secret Service 中，但现在无法连接（%@），正在重试…</source>
        <translation>配对记录保存在 Secret Service 中，但现在无法连接（%@），正在重试…</translation>
    </message>
    <message>
        <source>配对记录已从文件 %@ 移入 Secret Service，已配对的手机无需重新配对。</source>
        <translation>配对记录已从文件 %@ 移入 Secret Service，已配对的手机无需重新配对。</translation>
    </message>
    <message>
        <source>数据格式不正确，无法读取</source>
        <translation>数据格式不正确，无法读取</translation>
    </message>
    <message>
        <source>请先点选目标 App 的输入框，再从手机发送文字</source>
        <translation>请先点选目标应用的输入框，再从手机发送文字</translation>
    </message>
    <message>
        <source>新文字已加入接收列表，当前编辑内容保持不变</source>
        <translation>新文字已加入接收列表，当前编辑内容保持不变</translation>
    </message>
    <message>
        <source>已复制，可手动粘贴到目标输入框</source>
        <translation>已复制，可手动粘贴到目标输入框</translation>
    </message>
    <message>
        <source>配对已失效，请重新输入 Mac 的四位码</source>
        <translation>配对已失效，请重新输入电脑上的四位码</translation>
    </message>
    <message>
        <source>Mac 接收器未就绪</source>
        <translation>电脑上的接收器未就绪</translation>
    </message>
    <message>
        <source>接收器未就绪</source>
        <translation>接收器未就绪</translation>
    </message>
    <message>
        <source>此操作已接收，未重复执行</source>
        <translation>此操作已接收，未重复执行</translation>
    </message>
    <message>
        <source>请在手机编辑文字后发送</source>
        <translation>请在手机编辑文字后发送</translation>
    </message>
    <message>
        <source>Mac 已收到文字，请在 Mac 点击复制</source>
        <translation>电脑已收到文字，请在电脑上点击复制</translation>
    </message>
    <message>
        <source>Mac 尚未授予辅助功能权限</source>
        <translation>电脑尚未开启辅助功能</translation>
    </message>
    <message>
        <source>当前启用了安全键盘输入，请切换到普通输入框</source>
        <translation>另一个程序正独占键盘（例如密码提示），请切换到普通输入框</translation>
    </message>
    <message>
        <source>请先在其他 Mac App 中点选输入框，再从手机操作</source>
        <translation>请先在其他应用中点选输入框，再从手机操作</translation>
    </message>
    <message>
        <source>无法读取当前输入框；请启用辅助功能，或手动复制文字</source>
        <translation>无法读取当前输入框；请启用辅助功能，或手动复制文字</translation>
    </message>
    <message>
        <source>不操作密码框，请选择普通输入框</source>
        <translation>不操作密码框，请选择普通输入框</translation>
    </message>
    <message>
        <source>当前焦点不是可识别的文本输入框，请先点击输入框</source>
        <translation>当前焦点不是可识别的文本输入框，请先点击输入框</translation>
    </message>
    <message>
        <source>系统尚未允许发送键盘事件，请重新授权辅助功能并重启接收器</source>
        <translation>系统尚未允许发送键盘事件，请开启辅助功能并重新启动接收器</translation>
    </message>
    <message>
        <source>无法准备粘贴，或输入焦点已变化，请重试</source>
        <translation>无法准备粘贴，或输入焦点已变化，请重试</translation>
    </message>
    <message>
        <source>无法准备剪贴板，请手动复制文字</source>
        <translation>无法准备剪贴板，请手动复制文字</translation>
    </message>
    <message>
        <source>已向 %@ 发出粘贴；请确认文字已出现在光标处</source>
        <translation>已向 %@ 发出粘贴；请确认文字已出现在光标处</translation>
    </message>
    <message>
        <source>当前 App</source>
        <translation>当前应用</translation>
    </message>
    <message>
        <source>无法发送按键，请检查输入焦点</source>
        <translation>无法发送按键，请检查输入焦点</translation>
    </message>
    <message>
        <source>已向 %@ 发出%@键</source>
        <translation>已向 %@ 发出%@键</translation>
    </message>
    <message>
        <source>%@ 没有及时回应，文字可能已输入，请查看光标处</source>
        <translation>%@ 没有及时回应，文字可能已输入，请查看光标处</translation>
    </message>
    <message>
        <source>%@ 没有及时回应，%@键可能已按下，请查看后再操作</source>
        <translation>%@ 没有及时回应，%@键可能已按下，请查看后再操作</translation>
    </message>
    <message>
        <source>请在系统对话框中允许远程交互，接收器才能发送按键</source>
        <translation>请在系统对话框中允许远程交互，接收器才能发送按键</translation>
    </message>
    <message>
        <source>未获准远程交互，无法发送按键；请重新授权，并在系统对话框中允许远程交互</source>
        <translation>未获准远程交互，无法发送按键；请重新授权，并在系统对话框中允许远程交互</translation>
    </message>
    <message>
        <source>此桌面未提供远程交互接口，无法发送按键；请安装 xdg-desktop-portal 及桌面的门户后端</source>
        <translation>此桌面未提供远程交互接口，无法发送按键；请安装 xdg-desktop-portal 及桌面的门户后端</translation>
    </message>
    <message>
        <source>此桌面未提供发送按键的途径：能直接输入的文字框仍可收到文字，按键和粘贴则无法使用；请安装 xdg-desktop-portal 及桌面的门户后端</source>
        <translation>此桌面未提供发送按键的途径：能直接输入的文字框仍可收到文字，按键和粘贴则无法使用；请安装 xdg-desktop-portal 及桌面的门户后端</translation>
    </message>
    <message>
        <source>无法与桌面合成器建立按键会话，请稍后重试</source>
        <translation>无法与桌面合成器建立按键会话，请稍后重试</translation>
    </message>
    <message>
        <source>与桌面合成器的连接已断开，无法发送按键；请重新启动接收器</source>
        <translation>与桌面合成器的连接已断开，无法发送按键；请重新启动接收器</translation>
    </message>
    <message>
        <source>回车</source>
        <translation>回车</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>退格</translation>
    </message>
    <message>
        <source>上</source>
        <translation>上</translation>
    </message>
    <message>
        <source>下</source>
        <translation>下</translation>
    </message>
    <message>
        <source>左</source>
        <translation>左</translation>
    </message>
    <message>
        <source>右</source>
        <translation>右</translation>
    </message>
    <message>
        <source>版本 %@（构建 %@）</source>
        <translation>版本 %@（构建 %@）</translation>
    </message>
    <message>
        <source>跟随系统</source>
        <translation>跟随系统</translation>
    </message>
    <message>
        <source>界面语言</source>
        <translation>界面语言</translation>
    </message>
    <message>
        <source>Quillcast</source>
        <translation>Quillcast</translation>
    </message>
    <message>
        <source>显示 Quillcast</source>
        <translation>显示 Quillcast</translation>
    </message>
    <message>
        <source>复制最近文字</source>
        <translation>复制最近文字</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>官网版</source>
        <translation>官网版</translation>
    </message>
    <message>
        <source>在 iPhone 上说，直接输入 Mac</source>
        <translation>在手机上说，直接输入这台电脑</translation>
    </message>
    <message>
        <source>无路由器可用 · 两端开启 Wi-Fi、蓝牙；首次输入配对码</source>
        <translation>手机和电脑连接同一个局域网 · 首次连接时在手机上输入配对码</translation>
    </message>
    <message>
        <source>刷新配对码</source>
        <translation>刷新配对码</translation>
    </message>
    <message>
        <source>已记住 %@ 台设备</source>
        <translation>已记住 %@ 台设备</translation>
    </message>
    <message>
        <source>忘记 %@</source>
        <translation>忘记 %@</translation>
    </message>
    <message>
        <source>自动输入到当前输入框</source>
        <translation>自动输入到当前输入框</translation>
    </message>
    <message>
        <source>辅助功能权限</source>
        <translation>开启辅助功能</translation>
    </message>
    <message>
        <source>官网与安装版本</source>
        <translation>官网与安装版本</translation>
    </message>
    <message>
        <source>帮助与支持</source>
        <translation>帮助与支持</translation>
    </message>
    <message>
        <source>隐私政策</source>
        <translation>隐私政策</translation>
    </message>
    <message>
        <source>接收列表</source>
        <translation>接收列表</translation>
    </message>
    <message>
        <source>追加到编辑框</source>
        <translation>追加到编辑框</translation>
    </message>
    <message>
        <source>编辑与复制</source>
        <translation>编辑与复制</translation>
    </message>
    <message>
        <source>手动模式下新文字不会覆盖编辑框，复制后不清空。自动输入成功发出时会清空编辑框，原文保留在接收列表。退出前请保存需要保留的文字。</source>
        <translation>手动模式下新文字不会覆盖编辑框，复制后不清空。自动输入成功发出时会清空编辑框，原文保留在接收列表。退出前请保存需要保留的文字。</translation>
    </message>
    <message>
        <source>关闭窗口后，菜单栏接收器仍继续运行。</source>
        <translation>关闭窗口后，接收器仍在后台继续运行。</translation>
    </message>
    <message>
        <source>复制文字</source>
        <translation>复制文字</translation>
    </message>
    <message>
        <source>拒绝使用 %@：%@</source>
        <translation>拒绝使用 %@：%@</translation>
    </message>
    <message>
        <source>这是符号链接或不是文件夹</source>
        <translation>这是符号链接或不是文件夹</translation>
    </message>
    <message>
        <source>这是符号链接或不是普通文件</source>
        <translation>这是符号链接或不是普通文件</translation>
    </message>
    <message>
        <source>文件夹必须属于本人，且只有本人可以访问（权限 0700）</source>
        <translation>文件夹必须属于本人，且只有本人可以访问（权限 0700）</translation>
    </message>
    <message>
        <source>文件必须属于本人，且只有本人可以读写（权限 0600）</source>
        <translation>文件必须属于本人，且只有本人可以读写（权限 0600）</translation>
    </message>
    <message>
        <source>无效的 --keystore 选项“%@”：请使用 auto、secret-service 或 file:路径。</source>
        <translation>无效的 --keystore 选项“%@”：请使用 auto、secret-service 或 file:路径。</translation>
    </message>
    <message>
        <source>无法连接 Secret Service（%@），配对记录改存于仅限本人访问的文件夹 %@。</source>
        <translation>无法连接 Secret Service（%@），配对记录改存于仅限本人访问的文件夹 %@。</translation>
    </message>
    <message>
        <source>标准输出无人读取，已丢弃 %@ 行输出</source>
        <translation>标准输出无人读取，已丢弃 %@ 行输出</translation>
    </message>
    <message>
        <source>命令过长，已忽略</source>
        <translation>命令过长，已忽略</translation>
    </message>
    <message>
        <source>不是有效的设备 ID：%@</source>
        <translation>不是有效的设备 ID：%@</translation>
    </message>
    <message>
        <source>接收列表中没有第 %@ 条</source>
        <translation>接收列表中没有第 %@ 条</translation>
    </message>
    <message>
        <source>没有显示器，无法使用剪贴板</source>
        <translation>没有显示器，无法使用剪贴板</translation>
    </message>
    <message>
        <source>无法识别的命令：%@（可用：refresh-code、forget ID、auto on|off、append 序号、copy、request-access、language system|en|zh-Hans、quit）</source>
        <translation>无法识别的命令：%@（可用：refresh-code、forget ID、auto on|off、append 序号、copy、request-access、language system|en|zh-Hans、quit）</translation>
    </message>
    <message>
        <source>连接：%@</source>
        <translation>连接：%@</translation>
    </message>
    <message>
        <source>状态：%@</source>
        <translation>状态：%@</translation>
    </message>
    <message>
        <source>配对码：%@</source>
        <translation>配对码：%@</translation>
    </message>
    <message>
        <source>没有已记住的设备</source>
        <translation>没有已记住的设备</translation>
    </message>
    <message>
        <source>已记住的设备：%@</source>
        <translation>已记住的设备：%@</translation>
    </message>
    <message>
        <source>正在端口 %@ 上等待手机（%@）</source>
        <translation>正在端口 %@ 上等待手机（%@）</translation>
    </message>
    <message>
        <source>收到文字：%@</source>
        <translation>收到文字：%@</translation>
    </message>
    <message>
        <source>编辑框：%@</source>
        <translation>编辑框：%@</translation>
    </message>
    <message>
        <source>自动输入：开</source>
        <translation>自动输入：开</translation>
    </message>
    <message>
        <source>自动输入：关</source>
        <translation>自动输入：关</translation>
    </message>
    <message>
        <source>错误：%@</source>
        <translation>错误：%@</translation>
    </message>
    <message>
        <source>在手机上说，文字直接输入电脑</source>
        <translation>在手机上说，文字直接输入电脑</translation>
    </message>
    <message>
        <source>不显示窗口和托盘图标，在终端中运行</source>
        <translation>不显示窗口和托盘图标，在终端中运行</translation>
    </message>
    <message>
        <source>输出格式：text（默认）或 jsonl</source>
        <translation>输出格式：text（默认）或 jsonl</translation>
    </message>
    <message>
        <source>配对记录的存放处：auto、secret-service 或 file:文件夹</source>
        <translation>配对记录的存放处：auto、secret-service 或 file:文件夹</translation>
    </message>
    <message>
        <source>固定的监听端口（默认任选空闲端口）</source>
        <translation>固定的监听端口（默认任选空闲端口）</translation>
    </message>
    <message>
        <source>不在局域网中广播本机（DNS-SD）</source>
        <translation>不在局域网中广播本机（DNS-SD）</translation>
    </message>
    <message>
        <source>无法启动手机网页：%@</source>
        <translation>无法启动手机网页：%@</translation>
    </message>
    <message>
        <source>手机网页的端口（默认首次任选，之后保持不变）</source>
        <translation>手机网页的端口（默认首次任选，之后保持不变）</translation>
    </message>
    <message>
        <source>不提供手机网页</source>
        <translation>不提供手机网页</translation>
    </message>
    <message>
        <source>手机网页：%@（网页配对码：%@）</source>
        <translation>手机网页：%@（网页配对码：%@）</translation>
    </message>
    <message>
        <source>用手机扫描，或在手机浏览器中打开：</source>
        <translation>用手机扫描，或在手机浏览器中打开：</translation>
    </message>
    <message>
        <source>网页配对码：%@</source>
        <translation>网页配对码：%@</translation>
    </message>
    <message>
        <source>标准输入结束时退出</source>
        <translation>标准输入结束时退出</translation>
    </message>
    <message>
        <source>文字的输入方式：auto（默认：Wayland 上直接插入，X11 上粘贴）、insert 或 paste</source>
        <translation>文字的输入方式：auto（默认：Wayland 上直接插入，X11 上粘贴）、insert 或 paste</translation>
    </message>
    <message>
        <source>未知的输入方式：%@</source>
        <translation>未知的输入方式：%@</translation>
    </message>
    <message>
        <source>未知的输出格式：%@</source>
        <translation>未知的输出格式：%@</translation>
    </message>
    <message>
        <source>%@ 不带参数</source>
        <translation>%@ 不带参数</translation>
    </message>
    <message>
        <source>用法：forget 设备ID（见“已记住的设备”）</source>
        <translation>用法：forget 设备ID（见“已记住的设备”）</translation>
    </message>
    <message>
        <source>没有 ID 为 %@ 的已记住设备</source>
        <translation>没有 ID 为 %@ 的已记住设备</translation>
    </message>
    <message>
        <source>用法：auto on 或 auto off</source>
        <translation>用法：auto on 或 auto off</translation>
    </message>
    <message>
        <source>用法：append 序号（0 为最新收到的一条）</source>
        <translation>用法：append 序号（0 为最新收到的一条）</translation>
    </message>
    <message>
        <source>不是数字：%@</source>
        <translation>不是数字：%@</translation>
    </message>
    <message>
        <source>编辑框是空的，没有可复制的文字（可先用 append 序号 加入收到的文字）</source>
        <translation>编辑框是空的，没有可复制的文字（可先用 append 序号 加入收到的文字）</translation>
    </message>
    <message>
        <source>辅助功能已开启，无需再次请求</source>
        <translation>辅助功能已开启，无需再次请求</translation>
    </message>
    <message>
        <source>用法：language system、en 或 zh-Hans</source>
        <translation>用法：language system、en 或 zh-Hans</translation>
    </message>
    <message>
        <source>未知的语言：%@（可用：system、en、zh-Hans）</source>
        <translation>未知的语言：%@（可用：system、en、zh-Hans）</translation>
    </message>
    <message>
        <source>显示此帮助并退出</source>
        <translation>显示此帮助并退出</translation>
    </message>
    <message>
        <source>显示版本并退出</source>
        <translation>显示版本并退出</translation>
    </message>
    <message>
        <source>选项 %@ 不带值</source>
        <translation>选项 %@ 不带值</translation>
    </message>
    <message>
        <source>选项 %@ 需要一个值：%@</source>
        <translation>选项 %@ 需要一个值：%@</translation>
    </message>
    <message>
        <source>未知的选项：%@</source>
        <translation>未知的选项：%@</translation>
    </message>
    <message>
        <source>多余的参数：%@</source>
        <translation>多余的参数：%@</translation>
    </message>
    <message>
        <source>用法：%@</source>
        <translation>用法：%@</translation>
    </message>
    <message>
        <source>选项：</source>
        <translation>选项：</translation>
    </message>
    <message>
        <source>用法见 quillcast --help</source>
        <translation>用法见 quillcast --help</translation>
    </message>
    <message>
        <source>端口必须是 1 到 65535 之间的数字：%@</source>
        <translation>端口必须是 1 到 65535 之间的数字：%@</translation>
    </message>
    <message>
        <source>已开启辅助功能；请重新启动在此之前打开的 App，使其输入框可被识别</source>
        <translation>已开启辅助功能；请重新启动在此之前打开的应用，使其输入框可被识别</translation>
    </message>
    <message>
        <source>无法开启辅助功能，请在系统设置中开启辅助功能后重试</source>
        <translation>无法开启辅助功能，请在系统设置中开启辅助功能后重试</translation>
    </message>
    <message>
        <source>从终端向 Quillcast 接收器发送文字和按键（手机一端的功能）</source>
        <translation>从终端向 Quillcast 接收器发送文字和按键（手机一端的功能）</translation>
    </message>
    <message>
        <source>命令：list、pair --code 四位码、text [文字…]、key 按键…</source>
        <translation>命令：list、pair --code 四位码、text [文字…]、key 按键…</translation>
    </message>
    <message>
        <source>显示帮助</source>
        <translation>显示帮助</translation>
    </message>
    <message>
        <source>显示版本</source>
        <translation>显示版本</translation>
    </message>
    <message>
        <source>接收器：名称、UUID 或 主机:端口（可各给一次）</source>
        <translation>接收器：名称、UUID 或 主机:端口（可各给一次）</translation>
    </message>
    <message>
        <source>接收器显示的四位配对码</source>
        <translation>接收器显示的四位配对码</translation>
    </message>
    <message>
        <source>每行文字单独发送</source>
        <translation>每行文字单独发送</translation>
    </message>
    <message>
        <source>未收到回执时的重试次数（默认 2）</source>
        <translation>未收到回执时的重试次数（默认 2）</translation>
    </message>
    <message>
        <source>等待回执的秒数（默认 5）</source>
        <translation>等待回执的秒数（默认 5）</translation>
    </message>
    <message>
        <source>在局域网中查找接收器的秒数（默认 3）</source>
        <translation>在局域网中查找接收器的秒数（默认 3）</translation>
    </message>
    <message>
        <source>每条结果输出一行 JSON</source>
        <translation>每条结果输出一行 JSON</translation>
    </message>
    <message>
        <source>命令行有误：%@</source>
        <translation>命令行有误：%@</translation>
    </message>
    <message>
        <source>缺少命令：list、pair、text 或 key</source>
        <translation>缺少命令：list、pair、text 或 key</translation>
    </message>
    <message>
        <source>未知的命令：%@</source>
        <translation>未知的命令：%@</translation>
    </message>
    <message>
        <source>--to 最多指定一个接收器（名称或 UUID）和一个地址：%@</source>
        <translation>--to 最多指定一个接收器（名称或 UUID）和一个地址：%@</translation>
    </message>
    <message>
        <source>--retries 必须是 0 到 100 之间的整数：%@</source>
        <translation>--retries 必须是 0 到 100 之间的整数：%@</translation>
    </message>
    <message>
        <source>选项 %@ 需要大于 0 的秒数：%@</source>
        <translation>选项 %@ 需要大于 0 的秒数：%@</translation>
    </message>
    <message>
        <source>多余的参数：%@</source>
        <translation>多余的参数：%@</translation>
    </message>
    <message>
        <source>配对需要接收器显示的四位码：--code NNNN</source>
        <translation>配对需要接收器显示的四位码：--code NNNN</translation>
    </message>
    <message>
        <source>配对码必须正好是四位数字：%@</source>
        <translation>配对码必须正好是四位数字：%@</translation>
    </message>
    <message>
        <source>请指定要按的键：%@</source>
        <translation>请指定要按的键：%@</translation>
    </message>
    <message>
        <source>enter、backspace、up、down、left、right</source>
        <translation>enter、backspace、up、down、left、right</translation>
    </message>
    <message>
        <source>按键：%@</source>
        <translation>按键：%@</translation>
    </message>
    <message>
        <source>未知的按键：%@（可用：%@）</source>
        <translation>未知的按键：%@（可用：%@）</translation>
    </message>
    <message>
        <source>只有 pair 命令使用 --code</source>
        <translation>只有 pair 命令使用 --code</translation>
    </message>
    <message>
        <source>文字为空，未发送</source>
        <translation>文字为空，未发送</translation>
    </message>
    <message>
        <source>文字过长（%@ 字节，一条最多 %@ 字节），未发送</source>
        <translation>文字过长（%@ 字节，一条最多 %@ 字节），未发送</translation>
    </message>
    <message>
        <source>用法见 quillcast-send --help</source>
        <translation>用法见 quillcast-send --help</translation>
    </message>
    <message>
        <source>无法在局域网中查找接收器：%@</source>
        <translation>无法在局域网中查找接收器：%@</translation>
    </message>
    <message>
        <source>局域网中未找到接收器</source>
        <translation>局域网中未找到接收器</translation>
    </message>
    <message>
        <source>局域网中未找到接收器 %@</source>
        <translation>局域网中未找到接收器 %@</translation>
    </message>
    <message>
        <source>有多个接收器，请用 --to 选择其一：</source>
        <translation>有多个接收器，请用 --to 选择其一：</translation>
    </message>
    <message>
        <source>接收器拒绝了配对：%@</source>
        <translation>接收器拒绝了配对：%@</translation>
    </message>
    <message>
        <source>接收器拒绝了连接：%@</source>
        <translation>接收器拒绝了连接：%@</translation>
    </message>
    <message>
        <source>无法连接 %@：%@</source>
        <translation>无法连接 %@：%@</translation>
    </message>
    <message>
        <source>配对码不对：请核对接收器显示的四位码后重试</source>
        <translation>配对码不对：请核对接收器显示的四位码后重试</translation>
    </message>
    <message>
        <source>接收器现在不接受配对：错误次数过多时，请在接收器上刷新配对码</source>
        <translation>接收器现在不接受配对：错误次数过多时，请在接收器上刷新配对码</translation>
    </message>
    <message>
        <source>%@ 未应答就关闭了连接：可能另一台手机正连着它</source>
        <translation>%@ 未应答就关闭了连接：可能另一台手机正连着它</translation>
    </message>
    <message>
        <source>%@ 已不认识本机（可能已在接收器上忘记）；请用 quillcast-send pair --code 四位码 重新配对</source>
        <translation>%@ 已不认识本机（可能已在接收器上忘记）；请用 quillcast-send pair --code 四位码 重新配对</translation>
    </message>
    <message>
        <source>连接 %@ 超时</source>
        <translation>连接 %@ 超时</translation>
    </message>
    <message>
        <source>接收器的应答无效，配对未保存</source>
        <translation>接收器的应答无效，配对未保存</translation>
    </message>
    <message>
        <source>接收器的应答无效</source>
        <translation>接收器的应答无效</translation>
    </message>
    <message>
        <source>已与 %@ 配对（%@）</source>
        <translation>已与 %@ 配对（%@）</translation>
    </message>
    <message>
        <source>尚未与任何接收器配对；请先运行 quillcast-send pair --code 四位码</source>
        <translation>尚未与任何接收器配对；请先运行 quillcast-send pair --code 四位码</translation>
    </message>
    <message>
        <source>未与接收器 %@ 配对</source>
        <translation>未与接收器 %@ 配对</translation>
    </message>
    <message>
        <source>标准输入不是有效的 UTF-8 文字</source>
        <translation>标准输入不是有效的 UTF-8 文字</translation>
    </message>
    <message>
        <source>未收到回执，已放弃</source>
        <translation>未收到回执，已放弃</translation>
    </message>
    <message>
        <source>未收到回执（%@），重新连接后以同一 id 再发一次（%@/%@）</source>
        <translation>未收到回执（%@），重新连接后以同一 id 再发一次（%@/%@）</translation>
    </message>
    <message>
        <source>等待超时</source>
        <translation>等待超时</translation>
    </message>
    <message>
        <source>磁盘空间已满</source>
        <translation>磁盘空间已满</translation>
    </message>
    <message>
        <source>已超出磁盘配额</source>
        <translation>已超出磁盘配额</translation>
    </message>
    <message>
        <source>文件过大</source>
        <translation>文件过大</translation>
    </message>
    <message>
        <source>没有访问权限</source>
        <translation>没有访问权限</translation>
    </message>
    <message>
        <source>文件系统为只读</source>
        <translation>文件系统为只读</translation>
    </message>
    <message>
        <source>文件 %@：%@</source>
        <translation>文件 %@：%@</translation>
    </message>
    <message>
        <source>无法保存配对记录：%@（%@）</source>
        <translation>无法保存配对记录：%@（%@）</translation>
    </message>
    <message>
        <source>无法读取配对记录：%@（%@）</source>
        <translation>无法读取配对记录：%@（%@）</translation>
    </message>
    <message>
        <source>登录后自动启动</source>
        <translation>登录后自动启动</translation>
    </message>
    <message>
        <source>无法更改登录时启动的设置：%@</source>
        <translation>无法更改登录时启动的设置：%@</translation>
    </message>
    <message>
        <source>另一个 Quillcast 接收器（进程 %@）正在使用同一个配对记录存放处；每个存放处只能运行一个接收器。</source>
        <translation>另一个 Quillcast 接收器（进程 %@）正在使用同一个配对记录存放处；每个存放处只能运行一个接收器。</translation>
    </message>
    <message>
        <source>启动时不显示窗口，只显示托盘图标</source>
        <translation>启动时不显示窗口，只显示托盘图标</translation>
    </message>
    <message>
        <source>没有可用的显示器，无法打开窗口；在终端中请使用 --headless 运行接收器。</source>
        <translation>没有可用的显示器，无法打开窗口；在终端中请使用 --headless 运行接收器。</translation>
    </message>
    <message>
        <source>配对码：无（请刷新配对码）</source>
        <translation>配对码：无（请刷新配对码）</translation>
    </message>
    <message>
        <source>只有 pair 命令使用 --replace</source>
        <translation>只有 pair 命令使用 --replace</translation>
    </message>
    <message>
        <source>配对时允许替换以其他名称或地址记住的同一接收器</source>
        <translation>配对时允许替换以其他名称或地址记住的同一接收器</translation>
    </message>
    <message>
        <source>%@ 自称是已配对的接收器“%@”（%@），配对未保存；如确为同一台接收器，请加 --replace 重新配对</source>
        <translation>%@ 自称是已配对的接收器“%@”（%@），配对未保存；如确为同一台接收器，请加 --replace 重新配对</translation>
    </message>
    <message>
        <source>无法锁定配对记录的存放处 %@：%@</source>
        <translation>无法锁定配对记录的存放处 %@：%@</translation>
    </message>
    <message>
        <source>无法在会话总线上占用名称 %@：%@</source>
        <translation>无法在会话总线上占用名称 %@：%@</translation>
    </message>
    <message>
        <source>文件 %@ 中的配对记录已并入 Secret Service（新增 %@ 台设备），该文件已删除。</source>
        <translation>文件 %@ 中的配对记录已并入 Secret Service（新增 %@ 台设备），该文件已删除。</translation>
    </message>
    <message>
        <source>文件 %@ 中的配对记录已并入 Secret Service（新增 %@ 台设备），该文件已删除；这些设备是以另一个接收器身份配对的，需要重新配对。</source>
        <translation>文件 %@ 中的配对记录已并入 Secret Service（新增 %@ 台设备），该文件已删除；这些设备是以另一个接收器身份配对的，需要重新配对。</translation>
    </message>
    <message>
        <source>Secret Service 和文件 %@ 中都有配对记录；合并未成功，现使用 Secret Service 中的记录，下次启动时再试。</source>
        <translation>Secret Service 和文件 %@ 中都有配对记录；合并未成功，现使用 Secret Service 中的记录，下次启动时再试。</translation>
    </message>
    <message>
        <source>%@ 不让 Quillcast 看到它的输入框；文字已保存在接收列表中</source>
        <translation>%@ 不让 Quillcast 看到它的输入框；文字已保存在接收列表中</translation>
    </message>
    <message>
        <source>%@ 不让 Quillcast 看到它的输入框，无法发送按键</source>
        <translation>%@ 不让 Quillcast 看到它的输入框，无法发送按键</translation>
    </message>
    <message>
        <source>已在 %@ 的光标处输入文字</source>
        <translation>已在 %@ 的光标处输入文字</translation>
    </message>
    <message>
        <source>%@ 没有接受输入的文字；文字已保存在接收列表中</source>
        <translation>%@ 没有接受输入的文字；文字已保存在接收列表中</translation>
    </message>
    <message>
        <source>通过 HTTPS 提供手机网页（本机自签名证书，请核对显示的指纹）</source>
        <translation>通过 HTTPS 提供手机网页（本机自签名证书，请核对显示的指纹）</translation>
    </message>
    <message>
        <source>选项 %@ 与 %@ 不能同时使用</source>
        <translation>选项 %@ 与 %@ 不能同时使用</translation>
    </message>
    <message>
        <source>无法在密钥存储中读取或保存网页证书（%@）</source>
        <translation>无法在密钥存储中读取或保存网页证书（%@）</translation>
    </message>
    <message>
        <source>无法生成网页证书</source>
        <translation>无法生成网页证书</translation>
    </message>
    <message>
        <source>证书指纹（SHA-256）：%@</source>
        <translation>证书指纹（SHA-256）：%@</translation>
    </message>
    <message>
        <source>浏览器会对本机的证书发出警告：指纹相同才可继续。</source>
        <translation>浏览器会对本机的证书发出警告：指纹相同才可继续。</translation>
    </message>
    <message>
        <source>证书指纹（SHA-256）：</source>
        <translation>证书指纹（SHA-256）：</translation>
    </message>
    <message>
        <source>辅助功能未开启，新文字只会加入接收列表</source>
        <translation>辅助功能未开启，新文字只会加入接收列表</translation>
    </message>
</context>
</TS>
