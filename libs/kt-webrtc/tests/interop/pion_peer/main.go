// Interop peer for the kt_webrtc tests, on Go's pion (Debian's golang-github-pion-webrtc.v3-dev,
// built in GOPATH mode). It speaks the same line protocol as the aiortc helper:
//
//	echo: reads an offer (lines until "."), answers it (candidates on 127.0.0.1 only) and prints
//	the answer then "."; echoes every message on every data channel the offerer opens, printing
//	"open <label> <ordered> <maxRetransmits>" per channel; once the first of them opens it opens
//	"from-pion", sends "ping" and prints "back <text>" for what returns, then sends one message
//	of 65,535 bytes there (the largest pion sends) and prints "big <bytes> <intact>" for what
//	returns. Runs until its standard input ends, then closes the connection and prints "closed".
package main

import (
	"bufio"
	"fmt"
	"net"
	"os"
	"strings"
	"sync"

	"github.com/pion/webrtc/v3"
)

const bigSize = 65535

var out sync.Mutex

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
}

func readBlock(in *bufio.Reader) (string, error) {
	var b strings.Builder
	for {
		line, err := in.ReadString('\n')
		if err != nil {
			return "", err
		}
		line = strings.TrimRight(line, "\r\n")
		if line == "." {
			return b.String(), nil
		}
		b.WriteString(line + "\r\n")
	}
}

func main() {
	if len(os.Args) != 2 || os.Args[1] != "echo" {
		say("error usage: pion_peer echo")
		return
	}
	in := bufio.NewReader(os.Stdin)
	offer, err := readBlock(in)
	if err != nil {
		say("error reading the offer: %v", err)
		return
	}

	var se webrtc.SettingEngine
	se.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	se.SetIPFilter(func(ip net.IP) bool { return ip.IsLoopback() })
	se.SetInterfaceFilter(func(name string) bool { return name == "lo" })
	se.SetIncludeLoopbackCandidate(true)
	// With its default codecs pion accepts our media lines (it writes no a=mid on a line it
	// rejects).
	media := &webrtc.MediaEngine{}
	if err := media.RegisterDefaultCodecs(); err != nil {
		say("error %v", err)
		return
	}
	api := webrtc.NewAPI(webrtc.WithMediaEngine(media), webrtc.WithSettingEngine(se))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		say("error %v", err)
		return
	}

	var once sync.Once
	pc.OnDataChannel(func(dc *webrtc.DataChannel) {
		dc.OnOpen(func() {
			rexmit := "none"
			if r := dc.MaxRetransmits(); r != nil {
				rexmit = fmt.Sprint(*r)
			}
			say("open %s %v %s", dc.Label(), dc.Ordered(), rexmit)
		})
		dc.OnMessage(func(m webrtc.DataChannelMessage) {
			if m.IsString {
				_ = dc.SendText(string(m.Data))
			} else {
				_ = dc.Send(m.Data)
			}
		})
		once.Do(func() {
			own, err := pc.CreateDataChannel("from-pion", nil)
			if err != nil {
				say("error %v", err)
				return
			}
			own.OnOpen(func() { _ = own.SendText("ping") })
			own.OnMessage(func(m webrtc.DataChannelMessage) {
				if len(m.Data) == bigSize {
					ok := true
					for i, b := range m.Data {
						if b != byte(i*7) {
							ok = false
							break
						}
					}
					say("big %d %v", len(m.Data), ok)
					return
				}
				say("back %s", string(m.Data))
				big := make([]byte, bigSize)
				for i := range big {
					big[i] = byte(i * 7)
				}
				if err := own.Send(big); err != nil {
					say("error sending %d bytes: %v", bigSize, err)
				}
			})
		})
	})

	if err := pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: offer}); err != nil {
		say("error %v", err)
		return
	}
	answer, err := pc.CreateAnswer(nil)
	if err != nil {
		say("error %v", err)
		return
	}
	gathered := webrtc.GatheringCompletePromise(pc)
	if err := pc.SetLocalDescription(answer); err != nil {
		say("error %v", err)
		return
	}
	<-gathered
	say("%s.", pc.LocalDescription().SDP)

	// Until the test closes our input.
	_, _ = in.ReadString(0)
	if err := pc.Close(); err != nil {
		say("error closing: %v", err)
		return
	}
	say("closed")
}
